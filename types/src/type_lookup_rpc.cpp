/*
 * Encodes and decodes the request and reply payloads of the type lookup service, and the
 * TypeInformation record, all in XCDR2 with 4-byte alignment. A lookup payload starts with a
 * 4-byte encapsulation header that open_payload checks and close_payload writes. After the header
 * come a sample identity and nested DHEADER-delimited records, the innermost of which is a mutable
 * record of id-tagged members. The encoders here start little-endian, and each member is built in
 * its own writer so its length is known before its header is written. Decoders split a mutable
 * record into Member spans with read_mutable, refuse unknown must-understand members, then decode
 * each known member from its own span; absent members keep their defaults.
 */
#include "vorlane/types/type_lookup_rpc.hpp"

#include <optional>

#include "type_object/codec.hpp"

namespace vorlane::types {

using namespace detail;

namespace {

// XCDR2 aligns nothing beyond 4.
constexpr std::size_t kAlign = 4;
// Encapsulation identifiers, read big-endian from the first two payload bytes; only these two
// plain XCDR2 kinds are accepted.
constexpr std::uint16_t kCdr2Be = 0x0006;
constexpr std::uint16_t kCdr2Le = 0x0007;

// Hashed member ids of the operation bodies.
constexpr std::uint32_t kTypeIds = 0x0c536065;
constexpr std::uint32_t kContinuationPoint = 0x0508e3d2;
constexpr std::uint32_t kTypes = 0x02804ad1;
constexpr std::uint32_t kCompleteToMinimal = 0x0b8e6577;
constexpr std::uint32_t kDependentTypeIds = 0x0ba4dfc9;
constexpr std::uint32_t kTypeInfoMinimal = 0x1001;
constexpr std::uint32_t kTypeInfoComplete = 0x1002;

// Length codes of a member header.
constexpr std::uint32_t kLcNextInt = 4;
constexpr std::uint32_t kLcNextIntIsDheader = 5;

// Any end-of-input error is relabelled "eof" whatever context the caller passed, so callers can
// tell truncation apart from malformed data.
std::unexpected<TypeLookupError> fail(std::string_view context, const CdrDecodeError& e) {
  if (e.kind == CdrDecodeError::Kind::UnexpectedEof) return std::unexpected(TypeLookupError{"eof", e});
  return std::unexpected(TypeLookupError{context, e});
}

std::unexpected<TypeLookupError> fail_at(std::string_view context, std::size_t at, std::string_view text) {
  return std::unexpected(TypeLookupError{context, CdrDecodeError::invalid_string(at, text)});
}

// A member of a mutable record: its id and exactly its bytes (a DHEADER it starts with included).
struct Member {
  // The low 28 bits of the member header; the top bit is the must-understand flag and bits 28-30
  // are the length code.
  std::uint32_t id = 0;
  bool must_understand = false;
  // Points into the record body passed to read_mutable, so it is only valid while that buffer
  // lives.
  std::span<const std::uint8_t> body;
};

// Walks a DHEADER-delimited mutable record and returns each member's id, flag and exact byte span.
// It checks that each member stays inside the record, but does not decode member contents. The
// inner reader restarts alignment at the record body, which is where these writers also started
// it.
LookupResult<std::vector<Member>> read_mutable(BufferReader& r) {
  auto body = cdr::read_delimited_body(r);
  if (!body) return fail("eof", body.error());
  BufferReader in(*body, kAlign, 0, r.little_endian());
  std::vector<Member> out;
  // A record of this service has two members; more than a handful is not a record of this service.
  constexpr std::size_t kMaxMembers = 16;
  while (in.remaining() > 0) {
    // Caps the member count so a crafted record cannot make the vector grow without bound.
    if (out.size() == kMaxMembers) return fail_at("decode", in.position(), "too many members");
    const std::size_t at = in.position();
    auto h = in.read_u32();
    if (!h) return fail("eof", h.error());
    Member m;
    m.id = *h & 0x0fffffffu;
    m.must_understand = (*h & 0x80000000u) != 0;
    const std::uint32_t lc = (*h >> 28) & 0x7u;
    std::size_t length = 0;
    std::size_t start = in.position();
    // Length codes 0-3 are fixed sizes of 1, 2, 4 or 8 bytes, which start right after the header.
    if (lc < kLcNextInt) {
      length = std::size_t{1} << lc;
    } else {
      auto n = in.read_u32();
      if (!n) return fail("eof", n.error());
      switch (lc) {
        // NEXTINT is a plain byte count, and the body starts after it.
        case kLcNextInt:
          length = *n;
          start = in.position();
          break;
        // NEXTINT is the member's own DHEADER and stays part of the body: a NEXTINT of 12 gives a
        // 16-byte span that begins at the NEXTINT.
        case kLcNextIntIsDheader:
          length = 4 + std::size_t{*n};
          break;
        // Codes 6 and 7 count 4- or 8-byte elements after a NEXTINT kept in the body: code 6 with
        // NEXTINT 3 spans 4 + 12 = 16 bytes. The size_t product cannot wrap for a u32 count.
        case 6:
          length = 4 + 4 * std::size_t{*n};
          break;
        default:
          length = 4 + 8 * std::size_t{*n};
          break;
      }
    }
    // Compares by subtraction so that start + length is never formed before it is known to fit.
    if (start > body->size() || length > body->size() - start)
      return fail_at("eof", at, "member overruns its record");
    m.body = body->subspan(start, length);
    // Skips to the member's end; for codes 5-7 the NEXTINT was already read, so this skips length
    // - 4 bytes.
    if (auto skipped = in.read_bytes(start + length - in.position()); !skipped)
      return fail("eof", skipped.error());
    // Padding is only required between members, so a record whose last member ends unaligned still
    // decodes.
    if (in.remaining() > 0) {
      if (auto a = in.align(4); !a) return fail("eof", a.error());
    }
    out.push_back(m);
  }
  return out;
}

// With duplicate ids the first member wins.
const Member* find_member(const std::vector<Member>& members, std::uint32_t id) {
  for (const auto& m : members)
    if (m.id == id) return &m;
  return nullptr;
}

// Unknown members without the must-understand flag are ignored. A flagged id outside the known
// list fails the whole decode, with position 0 rather than the member's offset.
LookupResult<void> refuse_unknown(const std::vector<Member>& members,
                                  std::initializer_list<std::uint32_t> known) {
  for (const auto& m : members) {
    if (!m.must_understand) continue;
    if (std::find(known.begin(), known.end(), m.id) == known.end())
      return fail_at("decode", 0, "unknown member that must be understood");
  }
  return {};
}

// Never sets the must-understand flag, and drops id bits above 28.
void write_member_header(BufferWriter& w, std::uint32_t id, std::uint32_t lc) {
  w.write_u32((lc << 28) | (id & 0x0fffffffu));
}

// A member that starts with its own DHEADER: that DHEADER doubles as the member's length.
template <typename F>
EncodeResult write_dheader_member(BufferWriter& w, std::uint32_t id, F&& body) {
  // The callback must itself begin with a DHEADER (write_delimited does), because length code 5
  // tells readers to take the member's length from the first word of its body.
  BufferWriter inner(kAlign, 0, w.little_endian());
  VT_TRY(body(inner));
  write_member_header(w, id, kLcNextIntIsDheader);
  w.write_bytes(inner.bytes());
  return {};
}

// Writes a member with length code 4: an explicit byte count follows the header, and the body
// carries no length of its own.
template <typename F>
EncodeResult write_sized_member(BufferWriter& w, std::uint32_t id, F&& body) {
  BufferWriter inner(kAlign, 0, w.little_endian());
  VT_TRY(body(inner));
  if (!fits_u32(inner.size())) return std::unexpected(out_of_range("member exceeds u32::MAX"));
  write_member_header(w, id, kLcNextInt);
  w.write_u32(static_cast<std::uint32_t>(inner.size()));
  w.write_bytes(inner.bytes());
  return {};
}

// A mutable record on the wire here is a DHEADER followed by its members, which the callback
// writes.
template <typename F>
EncodeResult write_mutable(BufferWriter& w, F&& members) {
  return write_delimited(w, std::forward<F>(members));
}

// 24 bytes: a 16-byte writer GUID, then the signed high and unsigned low halves of the sequence
// number.
void write_identity(BufferWriter& w, const SampleIdentity& id) {
  w.write_bytes(id.writer_guid);
  w.write_i32(id.sn_high);
  w.write_u32(id.sn_low);
}

LookupResult<SampleIdentity> read_identity(BufferReader& r) {
  SampleIdentity id;
  auto g = r.read_bytes(16);
  if (!g) return fail("eof", g.error());
  std::copy(g->begin(), g->end(), id.writer_guid.begin());
  auto hi = r.read_i32();
  if (!hi) return fail("eof", hi.error());
  auto lo = r.read_u32();
  if (!lo) return fail("eof", lo.error());
  id.sn_high = *hi;
  id.sn_low = *lo;
  return id;
}

// The encapsulation header and the reader over what follows it.
LookupResult<BufferReader> open_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return fail_at("eof", 0, "no encapsulation header");
  // The identifier is big-endian whatever the body's order; the two option bytes after it are not
  // read.
  const std::uint16_t kind = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (kind != kCdr2Le && kind != kCdr2Be) return fail_at("decode", 0, "not an XCDR2 plain encapsulation");
  // Alignment restarts at the byte after the header. Trailing padding is left unread, and no
  // decoder here requires the reader to reach the end.
  return BufferReader(payload.subspan(4), kAlign, 0, kind == kCdr2Le);
}

// Pads the body to a multiple of 4 and records the pad count in the last option byte. Example: a
// 21-byte body gets 3 zero bytes, a 28-byte result and out[3] == 3. The header always names
// little-endian, which matches the writers in the encoders here.
std::vector<std::uint8_t> close_payload(BufferWriter&& w) {
  std::vector<std::uint8_t> body = std::move(w).take();
  const std::size_t pad = (4 - body.size() % 4) % 4;
  std::vector<std::uint8_t> out(4 + body.size() + pad, 0);
  out[1] = static_cast<std::uint8_t>(kCdr2Le);
  out[3] = static_cast<std::uint8_t>(pad);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// A DHEADER around the sequence so it can be read back with decode_appendable.
EncodeResult write_id_seq(BufferWriter& w, const std::vector<TypeIdentifier>& ids) {
  return write_delimited(w, [&](BufferWriter& in) {
    return write_seq(in, ids, [](BufferWriter& o, const TypeIdentifier& t) { return t.encode_into(o); });
  });
}

// Decodes a member span made by write_id_seq; non-EOF errors are labelled "type_id".
LookupResult<std::vector<TypeIdentifier>> read_id_seq(std::span<const std::uint8_t> bytes, bool le) {
  BufferReader r(bytes, kAlign, 0, le);
  auto v =
      cdr::decode_appendable(r, [](BufferReader& in) { return read_seq<TypeIdentifier>(in, &read_type_id); });
  if (!v) return fail("type_id", v.error());
  return std::move(*v);
}

LookupResult<ContinuationPoint> read_continuation(std::span<const std::uint8_t> bytes, bool le) {
  BufferReader r(bytes, kAlign, 0, le);
  return ContinuationPoint::decode_from(r);
}

// Reads a DHEADER-delimited record that holds a u32 count followed by that many
// TypeIdentifierWithSize values.
LookupResult<std::vector<TypeIdentifierWithSize>> read_sized_ids(BufferReader& r) {
  auto body = cdr::read_delimited_body(r);
  if (!body) return fail("eof", body.error());
  BufferReader in(*body, kAlign, 0, r.little_endian());
  auto n = in.read_u32();
  if (!n) return fail("eof", n.error());
  std::vector<TypeIdentifierWithSize> out;
  // The reservation is capped by the bytes left and by kMaxReserved, so a huge count cannot force
  // a large allocation before decoding fails.
  out.reserve(std::min<std::size_t>({*n, in.remaining(), kMaxReserved}));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto e = TypeIdentifierWithSize::decode_from(in);
    // Element errors are passed on as they are, without relabelling through fail.
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_lookup_request(
    const TypeLookupRequest& q) {
  // Checked before anything is written, so an oversized name yields no partial payload.
  if (q.instance_name.size() > TypeLookupRequest::kMaxInstanceName)
    return std::unexpected(out_of_range("instance name exceeds 255 characters"));
  BufferWriter w(kAlign, 0, true);
  write_identity(w, q.request_id);
  VT_TRY(w.write_string(q.instance_name));
  // The call is a DHEADER record: an i32 operation discriminator, then a mutable record of that
  // operation's members.
  VT_TRY(write_delimited(w, [&](BufferWriter& call) -> EncodeResult {
    if (const auto* get = std::get_if<GetTypesRequest>(&q.call)) {
      call.write_i32(lookup_ops::kGetTypes);
      return write_mutable(call, [&](BufferWriter& in) {
        return write_dheader_member(in, kTypeIds,
                                    [&](BufferWriter& m) { return write_id_seq(m, get->type_ids); });
      });
    }
    // Any request that is not GetTypes is encoded as a dependencies request.
    const auto& deps = std::get<GetTypeDependenciesRequest>(q.call);
    call.write_i32(lookup_ops::kGetDependencies);
    return write_mutable(call, [&](BufferWriter& in) -> EncodeResult {
      VT_TRY(write_dheader_member(in, kTypeIds,
                                  [&](BufferWriter& m) { return write_id_seq(m, deps.type_ids); }));
      // The continuation point goes in a sized member because its encoding is not known here to
      // start with a DHEADER.
      return write_sized_member(in, kContinuationPoint,
                                [&](BufferWriter& m) { return deps.continuation_point.encode_into(m); });
    });
  }));
  return close_payload(std::move(w));
}

// Mirrors encode_lookup_request. Members of the call are read before the operation is checked, so
// a malformed member record fails before an unknown discriminator does.
LookupResult<TypeLookupRequest> decode_lookup_request(std::span<const std::uint8_t> payload) {
  auto opened = open_payload(payload);
  if (!opened) return std::unexpected(opened.error());
  BufferReader& r = *opened;
  const bool le = r.little_endian();
  TypeLookupRequest q;
  VT_READ(q.request_id, read_identity(r));
  // Kept so that a too-long name error points at where the string begins.
  const std::size_t name_at = r.position();
  auto name = r.read_string();
  if (!name) return fail("decode", name.error());
  if (name->size() > TypeLookupRequest::kMaxInstanceName)
    return fail_at("decode", name_at, "instance name too long");
  q.instance_name = std::move(*name);
  auto call = cdr::read_delimited_body(r);
  if (!call) return fail("eof", call.error());
  BufferReader c(*call, kAlign, 0, le);
  auto disc = c.read_i32();
  if (!disc) return fail("eof", disc.error());
  auto members = read_mutable(c);
  if (!members) return std::unexpected(members.error());
  const Member* ids = find_member(*members, kTypeIds);
  if (*disc == lookup_ops::kGetTypes) {
    if (auto ok = refuse_unknown(*members, {kTypeIds}); !ok) return std::unexpected(ok.error());
    GetTypesRequest get;
    // A missing type-id member leaves the request with an empty id list rather than failing.
    if (ids != nullptr) VT_READ(get.type_ids, read_id_seq(ids->body, le));
    q.call = std::move(get);
  } else if (*disc == lookup_ops::kGetDependencies) {
    if (auto ok = refuse_unknown(*members, {kTypeIds, kContinuationPoint}); !ok)
      return std::unexpected(ok.error());
    GetTypeDependenciesRequest deps;
    if (ids != nullptr) VT_READ(deps.type_ids, read_id_seq(ids->body, le));
    if (const Member* cp = find_member(*members, kContinuationPoint))
      VT_READ(deps.continuation_point, read_continuation(cp->body, le));
    q.call = std::move(deps);
  } else {
    // The error position is 0 rather than the discriminator's offset.
    return fail_at("decode", 0, "unknown operation");
  }
  return q;
}

// The return record carries the operation discriminator and a nested result record that begins
// with the return code.
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_lookup_reply(const TypeLookupReply& p) {
  BufferWriter w(kAlign, 0, true);
  write_identity(w, p.related_request);
  w.write_i32(p.remote_exception);
  VT_TRY(write_delimited(w, [&](BufferWriter& ret) -> EncodeResult {
    // The discriminator comes from which alternative p.result holds.
    const bool get = std::holds_alternative<GetTypesResult>(p.result);
    ret.write_i32(get ? lookup_ops::kGetTypes : lookup_ops::kGetDependencies);
    return write_delimited(ret, [&](BufferWriter& res) -> EncodeResult {
      res.write_i32(p.return_code);
      // A non-zero return code ends the result record right after the code, with no members.
      if (p.return_code != 0) return {};
      if (get) {
        const auto& g = std::get<GetTypesResult>(p.result);
        return write_mutable(res, [&](BufferWriter& in) -> EncodeResult {
          VT_TRY(write_dheader_member(in, kTypes, [&](BufferWriter& m) {
            return write_delimited(m, [&](BufferWriter& s) {
              return write_seq(s, g.types,
                               [](BufferWriter& o, const IdentifiedTypeObject& t) -> EncodeResult {
                                 VT_TRY(t.type_id.encode_into(o));
                                 return t.object.encode_into(o);
                               });
            });
          }));
          return write_dheader_member(in, kCompleteToMinimal, [&](BufferWriter& m) {
            return write_delimited(m, [&](BufferWriter& s) {
              return write_seq(s, g.complete_to_minimal,
                               [](BufferWriter& o, const auto& pair) -> EncodeResult {
                                 VT_TRY(pair.first.encode_into(o));
                                 return pair.second.encode_into(o);
                               });
            });
          });
        });
      }
      const auto& d = std::get<GetTypeDependenciesReply>(p.result);
      return write_mutable(res, [&](BufferWriter& in) -> EncodeResult {
        VT_TRY(write_dheader_member(in, kDependentTypeIds, [&](BufferWriter& m) {
          return write_record_seq(m, d.dependent_typeids);
        }));
        return write_sized_member(in, kContinuationPoint,
                                  [&](BufferWriter& m) { return d.continuation_point.encode_into(m); });
      });
    });
  }));
  return close_payload(std::move(w));
}

// Mirrors encode_lookup_reply. It checks the discriminator before reading the result and decodes
// each member from its own span.
LookupResult<TypeLookupReply> decode_lookup_reply(std::span<const std::uint8_t> payload) {
  auto opened = open_payload(payload);
  if (!opened) return std::unexpected(opened.error());
  BufferReader& r = *opened;
  const bool le = r.little_endian();
  TypeLookupReply p;
  VT_READ(p.related_request, read_identity(r));
  auto ex = r.read_i32();
  if (!ex) return fail("eof", ex.error());
  p.remote_exception = *ex;
  auto ret = cdr::read_delimited_body(r);
  if (!ret) return fail("eof", ret.error());
  BufferReader rr(*ret, kAlign, 0, le);
  auto op = rr.read_i32();
  if (!op) return fail("eof", op.error());
  if (*op != lookup_ops::kGetTypes && *op != lookup_ops::kGetDependencies)
    return fail_at("decode", 0, "unknown operation");
  auto res = cdr::read_delimited_body(rr);
  if (!res) return fail("eof", res.error());
  BufferReader in(*res, kAlign, 0, le);
  auto code = in.read_i32();
  if (!code) return fail("eof", code.error());
  p.return_code = *code;
  // The result is set to an empty value of the named operation first, so a reply with a non-zero
  // return code still reports which operation it answers.
  if (*op == lookup_ops::kGetTypes)
    p.result = GetTypesResult{};
  else
    p.result = GetTypeDependenciesReply{};
  if (p.return_code != 0) return p;
  auto members = read_mutable(in);
  if (!members) return std::unexpected(members.error());
  if (*op == lookup_ops::kGetTypes) {
    if (auto ok = refuse_unknown(*members, {kTypes, kCompleteToMinimal}); !ok)
      return std::unexpected(ok.error());
    GetTypesResult g;
    if (const Member* m = find_member(*members, kTypes)) {
      BufferReader mr(m->body, kAlign, 0, le);
      auto v = cdr::decode_appendable(mr, [](BufferReader& s) {
        return read_seq<IdentifiedTypeObject>(s, [](BufferReader& o) -> DecodeResult<IdentifiedTypeObject> {
          IdentifiedTypeObject t;
          VT_READ(t.type_id, read_type_id(o));
          VT_READ(t.object, TypeObject::decode_from(o));
          return t;
        });
      });
      if (!v) return fail("decode", v.error());
      g.types = std::move(*v);
    }
    if (const Member* m = find_member(*members, kCompleteToMinimal)) {
      BufferReader mr(m->body, kAlign, 0, le);
      auto v = cdr::decode_appendable(mr, [](BufferReader& s) {
        return read_seq<std::pair<TypeIdentifier, TypeIdentifier>>(
            s, [](BufferReader& o) -> DecodeResult<std::pair<TypeIdentifier, TypeIdentifier>> {
              std::pair<TypeIdentifier, TypeIdentifier> pr;
              VT_READ(pr.first, read_type_id(o));
              VT_READ(pr.second, read_type_id(o));
              return pr;
            });
      });
      // Errors here are labelled "type_id", while those of the types member above are labelled
      // "decode"; EOF is "eof" for both.
      if (!v) return fail("type_id", v.error());
      g.complete_to_minimal = std::move(*v);
    }
    p.result = std::move(g);
    return p;
  }
  if (auto ok = refuse_unknown(*members, {kDependentTypeIds, kContinuationPoint}); !ok)
    return std::unexpected(ok.error());
  GetTypeDependenciesReply d;
  if (const Member* m = find_member(*members, kDependentTypeIds)) {
    BufferReader mr(m->body, kAlign, 0, le);
    VT_READ(d.dependent_typeids, read_sized_ids(mr));
  }
  if (const Member* m = find_member(*members, kContinuationPoint))
    VT_READ(d.continuation_point, read_continuation(m->body, le));
  p.result = std::move(d);
  return p;
}

namespace {

// A DHEADER record of the sized identifier, the i32 dependent count, then the dependent
// identifiers. The count is written as stored, not taken from the sequence length.
EncodeResult write_with_deps(BufferWriter& w, const TypeIdentifierWithDependencies& d) {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(d.typeid_with_size.encode_into(in));
    in.write_i32(d.dependent_typeid_count);
    return write_record_seq(in, d.dependent_typeids);
  });
}

// Expects the member span to start with the record's DHEADER. Input is always read as
// little-endian, because TypeInformation carries no encapsulation header to say otherwise.
LookupResult<TypeIdentifierWithDependencies> read_with_deps(std::span<const std::uint8_t> bytes) {
  BufferReader r(bytes, kAlign, 0, true);
  auto body = cdr::read_delimited_body(r);
  if (!body) return fail("eof", body.error());
  BufferReader in(*body, kAlign, 0, true);
  TypeIdentifierWithDependencies d;
  VT_READ(d.typeid_with_size, TypeIdentifierWithSize::decode_from(in));
  auto n = in.read_i32();
  if (!n) return fail("eof", n.error());
  d.dependent_typeid_count = *n;
  VT_READ(d.dependent_typeids, read_sized_ids(in));
  return d;
}

}  // namespace

// Produces a bare mutable record with two sized members, with no encapsulation header and no
// trailing padding, unlike the lookup payloads.
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_type_information(
    const TypeInformation& info) {
  BufferWriter w(kAlign, 0, true);
  VT_TRY(write_mutable(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(write_sized_member(in, kTypeInfoMinimal,
                              [&](BufferWriter& m) { return write_with_deps(m, info.minimal); }));
    return write_sized_member(in, kTypeInfoComplete,
                              [&](BufferWriter& m) { return write_with_deps(m, info.complete); });
  }));
  return std::move(w).take();
}

// Reads the little-endian record written by encode_type_information. The minimal member is
// required; a missing complete member leaves info.complete at its default.
LookupResult<TypeInformation> decode_type_information(std::span<const std::uint8_t> bytes) {
  BufferReader r(bytes, kAlign, 0, true);
  auto members = read_mutable(r);
  if (!members) return std::unexpected(members.error());
  TypeInformation info;
  const Member* m = find_member(*members, kTypeInfoMinimal);
  if (m == nullptr) return fail_at("decode", 0, "no minimal type identifier");
  VT_READ(info.minimal, read_with_deps(m->body));
  if (const Member* c = find_member(*members, kTypeInfoComplete))
    VT_READ(info.complete, read_with_deps(c->body));
  return info;
}

}  // namespace vorlane::types
