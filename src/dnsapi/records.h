#pragma once
// The records of the DNS API as the program reads and writes them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorn {

struct zone {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t TTL = 0;  // the default for record sets without a TTL of their own
};

struct zonesResponse {
  std::vector<zone> Zones;
};

struct rrsetRecord {
  std::string Value;
};

struct rrset {
  std::string ID;
  std::string Name;
  std::string Type;
  std::optional<std::int64_t> TTL;  // not set: the zone's default applies
  std::vector<rrsetRecord> Records;
};

struct rrsetsResponse {
  std::vector<rrset> RRSets;
};

}  // namespace pelorn
