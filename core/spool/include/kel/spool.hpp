#pragma once
// kel_spool: the scan store. Every stored scan is a Redis list named by its
// scan id, one encoded record per element in arrival order; the list
// `id_list` holds the ids of started scans as plain text (appended by the
// buffer node through kel_spool_context()).
//
// One client per process (kel_spool_context), made on first use from the
// `buffer` settings (ip, port, db and the two time-outs) without contacting
// the server; kel_spool_init replaces it, again without contact. Every
// operation below sends at most one command (a write: one server step) and
// waits for its answer; failures raise SpoolError naming the server, the
// command and the key.
//
// Beside each scan list the store keeps the sizes of its records (a string
// under kSpoolSizesPrefix + the scan's key), appended with each record in the
// same step of the server, so that a replay reads the scan in windows of
// known bytes by index ranges (ScanWindows). The list itself is as it always
// was: one encoded record per element.
//
// A scan id is a text, a decimal integer (stored under its decimal text) or
// bytes; any other kind, the names "id_list", "id_unstored", "id_origin" and
// "id_cut", and a name beginning with "id_sizes:", are refused before anything
// is sent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel/buffer.hpp"
#include "kel/spool/redis_client.hpp"
#include "kel/spool/scan_windows.hpp"
#include "kel/spool/spool_error.hpp"
#include "kel/value.hpp"

namespace kel {

// The list of stored scan ids.
inline constexpr const char* kSpoolIdList = "id_list";
// The hash of scans with records that were not stored: field the scan's key,
// value how many of its records were lost while Redis failed.
inline constexpr const char* kSpoolUnstored = "id_unstored";
// The hash of scan origins: field the scan's key, value a token written with
// the first start stored under that key (HSETNX: a later start of the scan
// keeps it). A list under that key with another origin, or none, is another
// list (a server restarted empty and filled anew): a replay stops there.
inline constexpr const char* kSpoolOrigin = "id_origin";
// The hash of cut scans: field the scan's key, value what crossed the cut.
// A record of the scan came over another connection than its start, so what
// was in flight then may be lost and the rest stored out of order: such a
// scan is never replayed.
inline constexpr const char* kSpoolCut = "id_cut";

// The sizes of a scan's records: the string kSpoolSizesPrefix + the scan's
// key, kSpoolSizeBytes bytes a record in list order, each the record's length
// in bytes, little-endian (kSpoolSizeUnknown for a record of that size or
// more). Appended in the same step of the server as the record (one script
// that pushes and appends; for a record of ScanWindows::kLargeRecord bytes or
// more, MULTI, RPUSH, a script that appends, EXEC), so that the server holds
// both or neither; a list written by other means (before the sizes were
// kept, or pushed from outside) has fewer or none, and is read a record at a
// time.
inline constexpr const char* kSpoolSizesPrefix = "id_sizes:";
inline constexpr std::size_t kSpoolSizeBytes = 4;
inline constexpr std::uint32_t kSpoolSizeUnknown = 0xffffffffu;
// The key of the sizes of the scan stored under `key`.
std::string spool_sizes_key(const std::string& key);
// The size entry of a record of `bytes` bytes, and an entry's size back.
std::string spool_size_entry(std::size_t bytes);
std::uint32_t spool_size_of(std::string_view entries, std::size_t i);

// The client current at the time of the call (made on first use from the
// kelSpoolParser snapshot; SettingsError when the settings are unusable).
std::shared_ptr<RedisClient> kel_spool_context();

// Makes a new client for host:port, database db (time-outs from the
// settings) and makes it current. Sends nothing.
void kel_spool_init(const std::string& host = "localhost", int port = 6379, int db = 0);

// RPUSH of the encoded record at the tail of the scan's list, with its size
// appended to the scan's sizes in the same step of the server. An
// EncodeError is raised before anything is sent.
void kel_spool_write(const Value& id, const Value& data_dict);
// The same for a record already encoded (stored byte for byte). Returns the
// length of the scan's list after the push. A list that is new (the push
// answers 1) while sizes of an earlier list under that key are left (the
// list was removed from outside, not its sizes) has them replaced by the
// one record's.
std::int64_t kel_spool_write_encoded(const Value& id, const Buffer& encoded);

// Every record of the scan, decoded, oldest first; empty when there is no
// such list. One element that does not decode fails the whole read
// (DecodeError naming its position).
List kel_spool_get_all(const Value& id);

// The scan read in windows (ScanWindows), to be sent on in bounded memory,
// on a connection of its own to the current server: the reader may be used
// on another thread than the other operations. Reads the scan's length,
// origin and cut mark in one EVAL: the records stored now are those it reads.
ScanWindows kel_spool_scan_windows(const Value& id);

// LLEN: the number of stored records, 0 for no list.
std::int64_t kel_spool_id_len(const Value& id);

// The elements of id_list as stored (bytes, not decoded).
List kel_spool_keys();

// HINCRBY: adds `count` to the number of the scan's records that were not stored.
void kel_spool_add_unstored(const Value& id, std::int64_t count);
// HSET: sets the number of the scan's records that were not stored to
// `total`. Unlike an addition, a write whose answer was lost can be made again.
void kel_spool_set_unstored(const Value& id, std::int64_t total);
// HGET: the number of the scan's records that were not stored; 0 when none were lost.
std::int64_t kel_spool_unstored(const Value& id);

// HSETNX: gives the scan its origin (kSpoolOrigin), a token new to every
// call, unless it has one. Made before a start is stored.
void kel_spool_mark_origin(const Value& id);
// HSETNX: marks the scan cut (kSpoolCut), `what` telling the record that
// crossed the cut; the first mark stays.
void kel_spool_mark_cut(const Value& id, const std::string& what);

// `index` null: kel_spool_get_all. Otherwise (an integer) the record at that
// Redis list index, decoded; null when there is none or it is empty.
Value kel_spool_get(const Value& id, const Value& index = Value());

// The record at list index `index` + 1 (0: the second record, -1: the
// first); null when there is none or it is empty.
Value kel_spool_get_by_id_index(const Value& id, std::int64_t index);

// The Redis key of a scan id; SpoolError (nothing sent) for a refused one.
std::string spool_key(const Value& id);

}  // namespace kel
