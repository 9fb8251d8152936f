// Page 0 of a database file: the FileHeader in two CRC-32 blocks, the words a
// commit or a defragmentation rewrites in place, the file comment, and the
// writer lease through which processes that share the file announce a write.
// (Session slots at 8192 and the table-lock area at 16384 have their own
// module; page 0 only reserves their room and the capacity word.)
//
// Page 0, little-endian:
//   0-63     block A: magic, version 1.0, header length, page size, the
//            application id, file id, creation time, source file id, feature
//            flags, application value, archive flag, a carried byte
//   64       CRC-32 of 0-63
//   68-127   block B: catalog copies, pages per copy, schema page, catalog
//            entries, current copy, commit in progress, last commit time,
//            zone minutes
//   128      CRC-32 of 68-127
//   132      commit stamp          140 last defragment time
//   148      stamp at the last defragment
//   160-255  file comment (64 bytes) and 32 zero bytes
//   512-529  words written at create and never read
//   1024     WriterLease (15 bytes)
//   8192     64 session slots      16384 table-lock capacity, count, entries
//
// A header write covers bytes 0-131 only; the stamp, the defragment words and
// the comment are written by their own writers, so that they never disturb
// the checked blocks. The writers below change the in-memory FileHeader only
// when their write succeeds, so memory never claims what the file lacks.
//
// Threads: these functions keep no state. The caller holds the handle (and,
// for commits, the writer byte and the lease); the lease itself is read and
// written without a byte-range lock, its 5-second rule and the writer byte
// settle collisions.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/status.h"
#include "storage/file_layer.h"

namespace zeq {

constexpr uint64_t kFilePageBytes = 262144;
constexpr uint8_t kFileMagic[8] = {0x89, 0x5A, 0x45, 0x51, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint16_t kFormatMajor = 1;
constexpr uint16_t kFormatMinor = 0;
constexpr uint16_t kHeaderBlockALength = 64;
constexpr int16_t kZoneMinutesMin = -720;
constexpr int16_t kZoneMinutesMax = 840;
constexpr uint64_t kFeatureAccessControl = 1;   // the rights registry checks access
constexpr uint64_t kFeatureCompressionOff = 4;  // pages are stored without compression
// The catalog entry of a table's last row-map page carries the table's row-map
// length and next id (rowmap_disk.h), which may be ahead of the table record.
// An upper bit, so that a reader that takes the counters from the table record
// alone refuses the file instead of missing rows or handing out ids again. Set
// by the first save that stamps counters and never cleared.
constexpr uint64_t kFeatureRowMapCounters = uint64_t{1} << 32;
// The upper bits this build reads; any other gives 80002.
constexpr uint64_t kFeatureUpperKnown = kFeatureRowMapCounters;
constexpr uint32_t kFileCommentBytes = 64;
constexpr uint32_t kCommentAreaBytes = 96;  // the comment and the zero words after it

namespace page0 {
constexpr uint64_t magic = 0;
constexpr uint64_t major_version = 8;
constexpr uint64_t minor_version = 10;
constexpr uint64_t header_length = 12;
constexpr uint64_t page_size = 16;
constexpr uint64_t application_id = 20;
constexpr uint64_t file_id = 24;
constexpr uint64_t creation_time = 32;
constexpr uint64_t source_file_id = 40;
constexpr uint64_t feature_flags = 48;
constexpr uint64_t application_value = 56;
constexpr uint64_t archive_flag = 60;
constexpr uint64_t carried_byte = 61;
constexpr uint64_t crc_a = 64;
constexpr uint64_t catalog_copy_a = 68;
constexpr uint64_t catalog_copy_b = 72;
constexpr uint64_t catalog_pages = 76;
constexpr uint64_t schema_page = 80;
constexpr uint64_t catalog_entries = 84;
constexpr uint64_t current_copy = 88;
constexpr uint64_t commit_in_progress = 89;
constexpr uint64_t last_commit_time = 96;
constexpr uint64_t zone_minutes = 104;
constexpr uint64_t crc_b = 128;
constexpr uint64_t header_write_bytes = 132;  // a header write covers 0-131
constexpr uint64_t commit_stamp = 132;
constexpr uint64_t last_defrag_time = 140;
constexpr uint64_t defrag_commit_stamp = 148;
constexpr uint64_t comment = 160;
constexpr uint64_t create_word_512 = 512;
constexpr uint64_t create_word_520 = 520;
constexpr uint64_t create_word_522 = 522;
constexpr uint64_t writer_lease = 1024;
constexpr uint64_t session_slots = 8192;
constexpr uint64_t session_area_bytes = 2048;
constexpr uint64_t table_lock_area = 16384;
constexpr uint64_t table_lock_area_bytes = 1540;
constexpr uint16_t table_lock_capacity = 64;
}  // namespace page0

static_assert(page0::crc_a == 64 && page0::crc_b == 128);
static_assert(page0::comment + kCommentAreaBytes == 256);
static_assert(page0::writer_lease + 15 < page0::session_slots);
static_assert(page0::session_slots + page0::session_area_bytes <= page0::table_lock_area);
static_assert(page0::table_lock_area + page0::table_lock_area_bytes <= kFilePageBytes);

struct FileHeader {
  uint8_t magic[8] = {};
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  uint16_t header_length = 0;
  uint32_t page_size = 0;
  uint32_t application_id = 0;
  uint64_t file_id = 0;
  int64_t creation_time = 0;
  uint64_t source_file_id = 0;
  uint64_t feature_flags = 0;
  uint32_t application_value = 0;
  uint8_t archive_flag = 0;
  uint8_t carried_byte = 0;  // byte 61: kept as read, reported by the database info
  uint32_t crc_a = 0;
  uint32_t catalog_copy_a = 0;
  uint32_t catalog_copy_b = 0;
  uint32_t catalog_pages = 0;
  uint32_t schema_page = 0;
  uint32_t catalog_entries = 0;
  uint8_t current_copy = 0;
  uint8_t commit_in_progress = 0;
  int64_t last_commit_time = 0;
  int16_t zone_minutes = 0;
  uint32_t crc_b = 0;
  uint64_t commit_stamp = 0;
  int64_t last_defrag_time = 0;
  uint64_t defrag_commit_stamp = 0;
  uint8_t comment_area[kCommentAreaBytes] = {};
};

// The header of a new file: version 1.0, copies at pages 1 and 2 of one page
// each, schema page 3, 4 catalog entries, everything else zero.
FileHeader new_file_header(uint64_t file_id, int64_t creation_time);
// 64 random bits from the kernel; 50001 when it refuses.
Outcome<uint64_t> new_file_id();

// Bytes 0-131 from the record (out_length at least 132; nothing is written
// otherwise), both CRCs computed and stored back into the record.
void encode_file_header(FileHeader& header, uint8_t* out, uint64_t out_length);
// The whole page 0 of a new file (at least kFilePageBytes): the header, the
// words at 512-529 and the table-lock capacity; every other byte zero.
void build_new_page0(FileHeader& header, uint8_t* page, uint64_t page_length);
// Writes that page at offset 0 (a short write gives 50002).
Status write_new_page0(FileRecord& file, FileHeader& header);

// In this order, the first failing check decides: shorter than a page 10001;
// magic 11101; CRC of block A 70001; version other than 1.0 80002; page size
// other than 262,144 81102; an upper flag bit other than those this build
// knows (kFeatureUpperKnown) 80002; CRC of block B or zone minutes outside
// -720..840 70001.
Outcome<FileHeader> parse_file_header(const uint8_t* bytes, uint64_t length);
// Reads page 0 whole into an accounted buffer and parses it: 40002 when the
// buffer is refused; a file shorter than a page is 70001 when it begins with
// the magic, else 11101.
Outcome<FileHeader> read_file_header(FileRecord& file);

Status write_file_header(FileRecord& file, FileHeader& header);
Status write_commit_stamp(FileRecord& file, const FileHeader& header);
// The stamp at 132 as the file has it now; a short read gives 70001.
Outcome<uint64_t> read_commit_stamp(FileRecord& file);
// The zone minutes at 104 as the file has them now (block B's CRC not
// checked); a short read gives 70001, a value outside -720..840 70001.
Outcome<int16_t> read_zone_minutes(FileRecord& file);
// The feature flags at 48 as the file has them now (block A's CRC not
// checked); a short read gives 70001, an unknown upper bit 80002.
Outcome<uint64_t> read_feature_flags(FileRecord& file);
Status write_defrag_stamp(FileRecord& file, const FileHeader& header);
Status write_file_comment(FileRecord& file, const FileHeader& header);

// The comment as stored: up to its first zero byte, at most 64 bytes.
std::string_view header_comment(const FileHeader& header);
// Sets the comment in memory and writes the 96 bytes at 160; a text of more
// than 64 bytes gives 10001.
Status store_file_comment(FileRecord& file, FileHeader& header, std::string_view text);
Status store_application_id(FileRecord& file, FileHeader& header, uint32_t id, uint32_t value);
// Sets the lower 32 bits; an upper bit in `flags` gives 10001, and the upper
// bits the header holds are kept, for they describe what the file holds.
Status store_feature_flags(FileRecord& file, FileHeader& header, uint64_t flags);
Status store_page_compression(FileRecord& file, FileHeader& header, bool compress);
// The last defragment time and the commit stamp at that time.
Status record_defragment(FileRecord& file, FileHeader& header, int64_t now);

// ---- The writer lease (15 bytes at 1024) ----

enum class LeaseKind : uint8_t { free = 0, setting = 1, rewrite = 2, commit = 3 };

struct WriterLease {
  uint8_t kind = 0;
  uint32_t owner = 0;
  int64_t time = 0;
  uint16_t extra = 0;
};
constexpr uint64_t kWriterLeaseBytes = 15;
constexpr int64_t kLeaseStaleSeconds = 5;

// The owner of create, plain commits and the archive.
constexpr uint32_t kLeaseOwnerEngine = 1;
// Stands for process 1 (and for a session whose folded id is 1), so that
// neither is taken for the engine's own owner; no process id reaches 2^22.
constexpr uint32_t kLeaseOwnerProcessOne = (1u << 22) + 1;
constexpr uint32_t kLeaseOwnerSessionOne = (1u << 22) + 2;

uint32_t lease_owner_for_process(uint32_t process_id);
uint32_t lease_owner_for_session(uint64_t session_id);

void encode_writer_lease(const WriterLease& lease, uint8_t out[kWriterLeaseBytes]);
WriterLease decode_writer_lease(const uint8_t bytes[kWriterLeaseBytes]);
// A short read gives 70001.
Outcome<WriterLease> read_writer_lease(FileRecord& file);

// Takes or keeps the lease: the holder itself succeeds without a write; a
// lease of another owner taken at most 5 seconds ago, or dated in the future
// (the clock stepped back), gives 30002; an older one is taken over. Kind must
// be 1 to 3 (10001).
Status acquire_writer_lease(FileRecord& file, LeaseKind kind, uint32_t owner, uint16_t extra);
Status acquire_writer_lease_at(FileRecord& file, LeaseKind kind, uint32_t owner, uint16_t extra, int64_t now);
// Frees the lease when owner holds it; a free lease succeeds; another owner's 30002.
Status release_writer_lease(FileRecord& file, uint32_t owner);
// 15 zero bytes, whoever holds it: for a holder of the writer byte, which knows
// that no other write is running.
Status clear_writer_lease(FileRecord& file);

}  // namespace zeq
