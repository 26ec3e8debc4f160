#include "dnsapi/json.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"

namespace pelorn {
namespace {

// The decoder is driven by a description of each record: its keys and where
// each key's value goes. A record object is filled through the slots of its
// fields; a list grows by one element per array entry.
struct field;
using fields = std::vector<field>;
// Gives the fields of the record to fill (for a list: of a new last element).
using recordRef = std::function<fields()>;
struct listRef {
  std::function<void()> Clear;
  recordRef Append;
};
using slot =
    std::variant<std::int64_t*, std::optional<std::int64_t>*, std::string*, listRef, recordRef>;

struct field {
  std::string_view Key;
  slot Slot;
};

fields fieldsOf(zone& z);
fields fieldsOf(rrset& s);
fields fieldsOf(rrsetRecord& r);

// The vector outlives every use: elements are only appended to it while no
// frame refers to an earlier element.
template <class T>
listRef listOf(std::vector<T>& v) {
  return {[&v] { v.clear(); }, [&v] { return fieldsOf(v.emplace_back()); }};
}

fields fieldsOf(zonesResponse& r) { return {{"zones", listOf(r.Zones)}}; }
fields fieldsOf(zone& z) { return {{"id", &z.ID}, {"name", &z.Name}, {"ttl", &z.TTL}}; }
fields fieldsOf(rrsetsResponse& r) { return {{"rrsets", listOf(r.RRSets)}}; }
fields fieldsOf(rrset& s) {
  return {{"id", &s.ID},
          {"name", &s.Name},
          {"type", &s.Type},
          {"ttl", &s.TTL},
          {"records", listOf(s.Records)}};
}
fields fieldsOf(rrsetRecord& r) { return {{"value", &r.Value}}; }

const char* expectedName(const slot& s) {
  switch (s.index()) {
    case 0:
    case 1: return "integer";
    case 2: return "string";
    case 3: return "array";
    default: return "object";
  }
}

// An nlohmann SAX handler that fills records as the value is read. Type
// errors are remembered (the first one) while reading goes on, so that a
// syntax error later in the value still wins.
class decoder {
 public:
  decoder(recordRef root, std::size_t size) : Root(std::move(root)), Size(size) {}

  std::optional<std::string> SyntaxError;
  std::optional<std::string> TypeError;
  bool AtEnd = false;  // the syntax error is that the input ran out

  // null leaves a scalar field as it was and empties an optional or a list
  // (so a later "ttl":null does undo an earlier "ttl":5); in a list it stands
  // for an empty element.
  bool null() {
    auto t = next();
    if (!t) return true;
    if (auto* o = std::get_if<std::optional<std::int64_t>*>(&t->Slot)) (*o)->reset();
    if (auto* l = std::get_if<listRef>(&t->Slot)) l->Clear();
    if (auto* r = std::get_if<recordRef>(&t->Slot)) (*r)();
    return true;
  }
  bool boolean(bool) { return mismatch("bool"); }
  bool number_integer(std::int64_t v) { return integer(v, {}); }
  bool number_unsigned(std::uint64_t v) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return integer(static_cast<std::int64_t>(v), {});
    return integer(std::nullopt, std::to_string(v));
  }
  // Fractions, exponents and integers too large for 64 bits all arrive here.
  bool number_float(double, const std::string& literal) { return integer(std::nullopt, literal); }
  bool string(std::string& v) {
    auto t = next();
    if (!t) return true;
    if (auto* s = std::get_if<std::string*>(&t->Slot)) {
      **s = std::move(v);
      return true;
    }
    return typeError("string", *t);
  }
  bool binary(nlohmann::json::binary_t&) { return mismatch("binary"); }

  bool start_object(std::size_t) {
    auto t = next();
    if (!t) return skipNested();
    auto* r = std::get_if<recordRef>(&t->Slot);
    if (!r) {
      typeError("object", *t);
      return skipNested();
    }
    Stack.push_back(frame{t->Step, false, (*r)(), nullptr, {}, 0});
    return true;
  }
  bool key(std::string& k) {
    if (Skip > 0) return true;
    frame& f = Stack.back();
    f.Pending = match(f.Fields, k);
    return true;
  }
  bool end_object() { return leave(); }

  bool start_array(std::size_t) {
    auto t = next();
    if (!t) return skipNested();
    auto* l = std::get_if<listRef>(&t->Slot);
    if (!l) {
      typeError("array", *t);
      return skipNested();
    }
    l->Clear();
    Stack.push_back(frame{t->Step, true, {}, nullptr, *l, 0});
    return true;
  }
  bool end_array() { return leave(); }

  // position is the count of bytes the lexer read. It counts a read past the
  // last byte, so a position beyond the input means the value was cut short
  // (or there was none).
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    AtEnd = position > Size;
    SyntaxError = fmt::format("invalid JSON: {} at byte {}",
                              e.id == 406 ? "number out of range" : "syntax error", position);
    return false;
  }

 private:
  // Where a value sits in its parent: the key of an object's field, or the
  // index of a list's element; nothing for the top level. The key is the
  // field's own, which outlives the decoder. The path text is put together
  // from the steps only when an error needs it.
  using step = std::variant<std::monostate, std::string_view, std::size_t>;
  struct frame {
    step Step;
    bool IsList;
    fields Fields;                   // object: the record's fields
    const field* Pending = nullptr;  // object: the field of the last key, null if unknown
    listRef List;                    // list: where elements go
    std::size_t Next = 0;            // list: index of the next element
  };
  std::vector<frame> Stack;
  std::size_t Skip = 0;  // depth inside a value that is being skipped
  recordRef Root;
  std::size_t Size;

  // Exact first, then ignoring case; a key met again overwrites what the
  // earlier one set. These are the rules of the decoder the API's own Go
  // client reads its answers with, so an answer with "ID" or with two "ttl"
  // keys means here what it means there, not something of our own choosing.
  static const field* match(const fields& fs, std::string_view k) {
    for (const field& f : fs)
      if (f.Key == k) return &f;
    for (const field& f : fs)
      if (equalFold(f.Key, k)) return &f;
    return nullptr;
  }

  // Where the value starting now goes: the slot and its step below the
  // innermost open frame. Nothing when the value is to be skipped.
  struct target {
    slot Slot;
    step Step;
  };
  std::optional<target> next() {
    if (Skip > 0) return std::nullopt;
    if (Stack.empty()) return target{Root, {}};
    frame& f = Stack.back();
    if (f.IsList) return target{f.List.Append, f.Next++};
    if (!f.Pending) return std::nullopt;
    const field& fd = *std::exchange(f.Pending, nullptr);
    return target{fd.Slot, fd.Key};
  }

  // The path of the target, "zones[0].id"; valid while the frames above it
  // are still open, as they are when its value is being read.
  std::string pathOf(const target& t) const {
    std::string path;
    auto append = [&path](const step& s) {
      if (const auto* k = std::get_if<std::string_view>(&s)) {
        if (!path.empty()) path += '.';
        path += *k;
      } else if (const auto* i = std::get_if<std::size_t>(&s)) {
        path += fmt::format("[{}]", *i);
      }
    };
    for (const frame& f : Stack) append(f.Step);
    append(t.Step);
    return path;
  }

  bool skipNested() {
    ++Skip;
    return true;
  }
  bool leave() {
    if (Skip > 0)
      --Skip;
    else
      Stack.pop_back();
    return true;
  }

  // A number: value is set when it is an integer in the signed 64-bit range.
  bool integer(std::optional<std::int64_t> value, const std::string& literal) {
    auto t = next();
    if (!t) return true;
    if (value) {
      if (auto* i = std::get_if<std::int64_t*>(&t->Slot)) {
        **i = *value;
        return true;
      }
      if (auto* o = std::get_if<std::optional<std::int64_t>*>(&t->Slot)) {
        **o = *value;
        return true;
      }
    } else if (t->Slot.index() <= 1) {
      return typeError("number " + literal, *t);
    }
    return typeError("number", *t);
  }

  bool mismatch(const char* what) {
    auto t = next();
    return t ? typeError(what, *t) : true;
  }

  bool typeError(const std::string& what, const target& t) {
    if (!TypeError) {
      std::string path = pathOf(t);
      TypeError = fmt::format("cannot decode {} into {} ({})", what,
                              path.empty() ? "response" : path, expectedName(t.Slot));
    }
    return true;
  }
};

template <class T>
result<T> decode(std::string_view body) {
  T staging;
  decoder d([&staging] { return fieldsOf(staging); }, body.size());
  try {
    nlohmann::json::sax_parse(body.begin(), body.end(), &d, nlohmann::json::input_format_t::json,
                              /*strict=*/false);
  } catch (const std::exception& e) {
    return err(fmt::format("cannot decode JSON: {}", e.what()));
  }
  if (d.SyntaxError) {
    if (d.AtEnd) return err("unexpected end of JSON input");
    return err(*d.SyntaxError);
  }
  if (d.TypeError) return err(*d.TypeError);
  return staging;
}

}  // namespace

result<zonesResponse> decodeZonesResponse(std::string_view body) {
  return decode<zonesResponse>(body);
}
result<rrsetsResponse> decodeRRSetsResponse(std::string_view body) {
  return decode<rrsetsResponse>(body);
}

std::string encodeJSONString(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8Char d = decodeUTF8(s, i);
      if (!d.Valid)
        out += "\\ufffd";
      else if (d.Char == 0x2028)
        out += "\\u2028";
      else if (d.Char == 0x2029)
        out += "\\u2029";
      else
        out += s.substr(i, d.Width);
      i += d.Width;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string encodeCreateBody(std::string_view name, std::string_view type, std::int64_t ttl,
                             std::string_view value) {
  return fmt::format(R"({{"name":{},"type":{},"ttl":{},"records":[{{"value":{}}}]}})",
                     encodeJSONString(name), encodeJSONString(type), ttl, encodeJSONString(value));
}

std::string encodeSetRecordsBody(std::string_view value) {
  return fmt::format(R"({{"records":[{{"value":{}}}]}})", encodeJSONString(value));
}

std::string encodeChangeTTLBody(std::int64_t ttl) { return fmt::format(R"({{"ttl":{}}})", ttl); }

}  // namespace pelorn
