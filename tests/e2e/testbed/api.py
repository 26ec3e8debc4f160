"""The fake DNS API, and the requests a run is expected to make of the
three hosts."""

from __future__ import annotations

import json
import urllib.parse
from typing import Optional

from .messages import Answer, Request, answer, api_error
from .names import API_HOST, DEFAULT_TOKEN, ECHO4_HOST, ECHO6_HOST
from .program import pelorn_version


def _pagination(total: int) -> dict:
    return {"pagination": {"page": 1, "per_page": 25, "previous_page": None, "next_page": None,
                           "last_page": 1, "total_entries": total}}


class FakeDnsApi:
    """Zones and record sets in memory, answered like the real service.
    Names exist only in ASCII form, an international one as its A-labels:
    a query with a Unicode name finds nothing, a create with one is refused."""

    def __init__(self, token: str = DEFAULT_TOKEN):
        self.token = token
        self.zones: dict[int, dict] = {}
        self.rrsets: dict[tuple[int, str, str], dict] = {}
        self._next_action = 1

    def add_zone(self, zone_id: int, name: str, ttl: int = 3600) -> None:
        assert name.isascii(), f"the API stores no Unicode name: {name!r}"
        self.zones[zone_id] = {"id": zone_id, "name": name, "ttl": ttl}

    def add_rrset(self, zone_id: int, name: str, rtype: str, values: list[str],
                  ttl: Optional[int] = None) -> None:
        assert name.isascii(), f"the API stores no Unicode name: {name!r}"
        self.rrsets[(zone_id, name, rtype)] = {
            "name": name, "type": rtype, "ttl": ttl,
            "records": [{"value": v, "comment": None} for v in values]}

    def rrset(self, zone_id: int, name: str, rtype: str) -> Optional[dict]:
        """(ttl, [values]) view of a stored record set, or None."""
        rs = self.rrsets.get((zone_id, name, rtype))
        if rs is None:
            return None
        return {"ttl": rs["ttl"], "values": [r["value"] for r in rs["records"]]}

    # -- answers

    def _zone_json(self, z: dict) -> dict:
        return {"id": z["id"], "name": z["name"], "created": "2016-01-30T23:55:00+00:00",
                "mode": "primary", "ttl": z["ttl"], "protection": {"delete": False},
                "labels": {}, "primary_nameservers": [], "record_count": sum(
                    1 for k in self.rrsets if k[0] == z["id"]),
                "status": "ok", "registrar": "hetzner",
                "authoritative_nameservers": {
                    "assigned": ["hydrogen.ns.example."], "delegated": [],
                    "delegation_last_check": None, "delegation_status": "valid"}}

    def _rrset_json(self, zone_id: int, rs: dict) -> dict:
        return {"id": f"{rs['name']}/{rs['type']}", "name": rs["name"], "type": rs["type"],
                "ttl": rs["ttl"], "labels": {}, "protection": {"change": False},
                "records": [dict(r) for r in rs["records"]], "zone": zone_id}

    def _action(self, command: str, zone_id: int) -> dict:
        action_id, self._next_action = self._next_action, self._next_action + 1
        return {"id": action_id, "command": command, "status": "running", "progress": 0,
                "started": "2016-01-30T23:55:00Z", "finished": None,
                "resources": [{"id": zone_id, "type": "zone"}], "error": None}

    def handle(self, req: Request) -> Answer:
        if req.header_values("Authorization") != [f"Bearer {self.token}"]:
            return api_error(401, "unauthorized", "unable to authenticate")
        segments = [urllib.parse.unquote(s) for s in req.path.split("/")[1:]]
        query = urllib.parse.parse_qs(req.query, keep_blank_values=True)
        if segments[:2] != ["v1", "zones"]:
            return api_error(404, "not_found", "not found")
        rest = segments[2:]
        if not rest and req.method == "GET":
            names = query.get("name")
            zones = [z for z in self.zones.values() if not names or z["name"] == names[0]]
            return answer(200, {"zones": [self._zone_json(z) for z in zones],
                                "meta": _pagination(len(zones))})
        zone = self.zones.get(int(rest[0])) if rest and rest[0].isdigit() else None
        if zone is None:
            return api_error(404, "not_found", "zone not found")
        zid = zone["id"]
        if rest[1:] == ["rrsets"] and req.method == "GET":
            names, types = query.get("name"), query.get("type")
            found = [self._rrset_json(zid, rs) for (z, n, t), rs in sorted(self.rrsets.items())
                     if z == zid and (not names or n in names) and (not types or t in types)]
            return answer(200, {"rrsets": found, "meta": _pagination(len(found))})
        if req.method != "POST":
            return api_error(404, "not_found", "not found")
        try:
            payload = json.loads(req.body)
        except ValueError:
            return api_error(400, "json_error", "invalid JSON")
        if rest[1:] == ["rrsets"]:
            return self._create(zid, payload)
        if len(rest) == 6 and rest[1] == "rrsets" and rest[4] == "actions":
            rs = self.rrsets.get((zid, rest[2], rest[3]))
            if rs is None:
                return api_error(404, "not_found", "rrset not found")
            if rest[5] == "set_records":
                records = _records(payload)
                if records is None:
                    return api_error(422, "invalid_input", "invalid input in field 'records'")
                rs["records"] = records
                return answer(201, {"action": self._action("set_rrset_records", zid)})
            if rest[5] == "change_ttl":
                ttl = payload.get("ttl") if isinstance(payload, dict) else "missing"
                if ttl is not None and (not isinstance(ttl, int) or isinstance(ttl, bool)):
                    return api_error(422, "invalid_input", "invalid input in field 'ttl'")
                rs["ttl"] = ttl
                return answer(201, {"action": self._action("change_rrset_ttl", zid)})
        return api_error(404, "not_found", "not found")

    def _create(self, zid: int, payload) -> Answer:
        if not isinstance(payload, dict):
            return api_error(422, "invalid_input", "invalid input")
        name, rtype, ttl = payload.get("name"), payload.get("type"), payload.get("ttl")
        records = _records(payload)
        if (not isinstance(name, str) or not isinstance(rtype, str) or records is None
                or (ttl is not None and (not isinstance(ttl, int) or isinstance(ttl, bool)))):
            return api_error(422, "invalid_input", "invalid input")
        if not name.isascii():
            return api_error(422, "invalid_input", "invalid input in field 'name'")
        if (zid, name, rtype) in self.rrsets:
            return api_error(409, "uniqueness_error", "rrset already exists")
        self.rrsets[(zid, name, rtype)] = {"name": name, "type": rtype, "ttl": ttl,
                                            "records": records}
        return answer(201, {"rrset": self._rrset_json(zid, self.rrsets[(zid, name, rtype)]),
                            "action": self._action("create_rrset", zid)})


def _records(payload) -> Optional[list[dict]]:
    records = payload.get("records") if isinstance(payload, dict) else None
    if not isinstance(records, list) or not all(
            isinstance(r, dict) and isinstance(r.get("value"), str) for r in records):
        return None
    return [{"value": r["value"], "comment": r.get("comment")} for r in records]


# --------------------------------------------------------------------------
# Expected requests, as Request.key() gives them: (host, method, raw path,
# raw query, body, fields)


JSON = "application/json"


def fields(content_type: str = "", credential: bool = True) -> tuple:
    """The header fields the program chooses, as Request.key() holds them:
    its User-Agent, the Content-Type of a request with a body (none: ""),
    and whether the request carries the API's credential (Authorization)."""
    return ((f"pelorn/{pelorn_version()}",), (content_type,) if content_type else (), credential)


def echo4_request() -> tuple:
    return (ECHO4_HOST, "GET", "/", "format=text", b"", fields(credential=False))


def echo6_request() -> tuple:
    return (ECHO6_HOST, "GET", "/", "format=text", b"", fields(credential=False))


def zones_request(query_name: str) -> tuple:
    return (API_HOST, "GET", "/v1/zones", f"name={query_name}", b"", fields())


def get_rrset(zone_id: int, query_name: str, rtype: str) -> tuple:
    return (API_HOST, "GET", f"/v1/zones/{zone_id}/rrsets", f"name={query_name}&type={rtype}",
            b"", fields())


def create_rrset(zone_id: int, name: str, rtype: str, ttl: int, value: str) -> tuple:
    body = f'{{"name":"{name}","type":"{rtype}","ttl":{ttl},"records":[{{"value":"{value}"}}]}}'
    return (API_HOST, "POST", f"/v1/zones/{zone_id}/rrsets", "", body.encode(), fields(JSON))


def set_records(zone_id: int, name: str, rtype: str, value: str) -> tuple:
    return (API_HOST, "POST", f"/v1/zones/{zone_id}/rrsets/{name}/{rtype}/actions/set_records",
            "", f'{{"records":[{{"value":"{value}"}}]}}'.encode(), fields(JSON))


def change_ttl(zone_id: int, name: str, rtype: str, ttl: int) -> tuple:
    return (API_HOST, "POST", f"/v1/zones/{zone_id}/rrsets/{name}/{rtype}/actions/change_ttl",
            "", f'{{"ttl":{ttl}}}'.encode(), fields(JSON))
