/*
 * Encodes, checks and rewrites page 0 of a database file, the first 262,144 bytes. A new file gets
 * the whole page in one write; afterwards small writers each replace only their own byte range:
 * the two checksummed blocks, the commit stamp, the defragment words, the comment or the lease.
 * Opening a file reads the first 4096 bytes and runs them through an ordered chain of checks that
 * fills a FileHeader. The store_ functions and record_defragment change a copy, write it, and
 * update the caller's header only on success. The lease functions work straight on the file and
 * leave the FileHeader alone.
 */
#include "storage/file_header.h"

#include <cstring>

#include "core/checksum.h"
#include "core/le_fields.h"
#include "core/memory.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace zeq {
namespace {

constexpr uint64_t kBlockBStart = page0::catalog_copy_a;
// 128 - 68 = 60 bytes: the block ends just before its own CRC field, and it starts after the four
// bytes at 64 that hold the CRC of block A.
constexpr uint64_t kBlockBLength = page0::crc_b - page0::catalog_copy_a;  // 60
// Moving either offset would change which bytes the CRC covers and make existing files fail their
// check, so such a change stops the build here.
static_assert(kBlockBLength == 60);

// A write of exactly `length` bytes; fewer gives 50002.
Status write_exact(FileRecord& file, uint64_t offset, const void* bytes, uint64_t length) {
  Outcome<uint64_t> wrote = file_write_at(file, offset, bytes, length);
  if (!wrote.status.ok()) return wrote.status;
  if (wrote.value != length) return status_of(ErrorCode::io_error);
  return status_ok();
}

// A read that meets the end of the file: the file is shorter than page 0,
// which is damage (70001), not a failing disk.
Status read_exact(FileRecord& file, uint64_t offset, void* bytes, uint64_t length) {
  Outcome<uint64_t> got = file_read_at(file, offset, bytes, length);
  if (!got.status.ok()) return got.status;
  if (got.value != length) return status_of(ErrorCode::corrupted);
  return status_ok();
}

void encode_comment_area(const FileHeader& header, uint8_t out[kCommentAreaBytes]) {
  std::memcpy(out, header.comment_area, kCommentAreaBytes);
}

}  // namespace

// Fields not set here keep the zeros of the struct's initialisers. Both CRCs stay zero until
// encode_file_header computes them.
FileHeader new_file_header(uint64_t file_id, int64_t creation_time) {
  FileHeader header;
  std::memcpy(header.magic, kFileMagic, sizeof(kFileMagic));
  header.major_version = kFormatMajor;
  header.minor_version = kFormatMinor;
  header.header_length = kHeaderBlockALength;
  header.page_size = static_cast<uint32_t>(kFilePageBytes);
  header.file_id = file_id;
  header.creation_time = creation_time;
  header.catalog_copy_a = 1;
  header.catalog_copy_b = 2;
  header.catalog_pages = 1;
  header.schema_page = 3;
  header.catalog_entries = 4;
  return header;
}

// The value counts only when the status is ok; on failure the caller must not use it as an id.
Outcome<uint64_t> new_file_id() {
  Outcome<uint64_t> out;
  if (!platform::random_u64(&out.value)) out.status = status_of(ErrorCode::system_error);
  return out;
}

void encode_file_header(FileHeader& header, uint8_t* out, uint64_t out_length) {
  const uint64_t n = page0::header_write_bytes;
  if (out_length < n) return;
  // The fields leave gaps (14-15, 62-63, 90-95, 106-127) that the CRCs cover too. Clearing first
  // gives them fixed contents; write_file_header passes an uninitialised stack buffer, whose
  // leftovers would otherwise reach the file.
  std::memset(out, 0, n);
  std::memcpy(out + page0::magic, header.magic, sizeof(header.magic));
  store_u16_le(n, out, page0::major_version, header.major_version);
  store_u16_le(n, out, page0::minor_version, header.minor_version);
  store_u16_le(n, out, page0::header_length, header.header_length);
  store_u32_le(n, out, page0::page_size, header.page_size);
  store_u32_le(n, out, page0::application_id, header.application_id);
  store_u64_le(n, out, page0::file_id, header.file_id);
  store_i64_le(n, out, page0::creation_time, header.creation_time);
  store_u64_le(n, out, page0::source_file_id, header.source_file_id);
  store_u64_le(n, out, page0::feature_flags, header.feature_flags);
  store_u32_le(n, out, page0::application_value, header.application_value);
  store_u8(n, out, page0::archive_flag, header.archive_flag);
  store_u8(n, out, page0::carried_byte, header.carried_byte);
  // Must follow every store into bytes 0-63, since the CRC is taken over the encoded bytes and not
  // over the struct. A field of block A stored after this point would make the next parse report
  // corrupted.
  header.crc_a = crc32(out, page0::crc_a);
  store_u32_le(n, out, page0::crc_a, header.crc_a);

  store_u32_le(n, out, page0::catalog_copy_a, header.catalog_copy_a);
  store_u32_le(n, out, page0::catalog_copy_b, header.catalog_copy_b);
  store_u32_le(n, out, page0::catalog_pages, header.catalog_pages);
  store_u32_le(n, out, page0::schema_page, header.schema_page);
  store_u32_le(n, out, page0::catalog_entries, header.catalog_entries);
  store_u8(n, out, page0::current_copy, header.current_copy);
  store_u8(n, out, page0::commit_in_progress, header.commit_in_progress);
  store_i64_le(n, out, page0::last_commit_time, header.last_commit_time);
  store_i16_le(n, out, page0::zone_minutes, header.zone_minutes);
  // The same order holds for block B: all stores into 68-127 come first, then the CRC over them
  // goes to byte 128.
  header.crc_b = crc32(out + kBlockBStart, kBlockBLength);
  store_u32_le(n, out, page0::crc_b, header.crc_b);
}

void build_new_page0(FileHeader& header, uint8_t* page, uint64_t page_length) {
  if (page_length < kFilePageBytes) return;
  // Clearing the page also creates a free writer lease, because 15 zero bytes at 1024 decode to
  // kind 0.
  std::memset(page, 0, kFilePageBytes);
  encode_file_header(header, page, page_length);
  store_u64_le(page_length, page, page0::commit_stamp, header.commit_stamp);
  store_i64_le(page_length, page, page0::last_defrag_time, header.last_defrag_time);
  store_u64_le(page_length, page, page0::defrag_commit_stamp, header.defrag_commit_stamp);
  encode_comment_area(header, page + page0::comment);
  store_u64_le(page_length, page, page0::create_word_512, 4);
  store_u16_le(page_length, page, page0::create_word_520, 0);
  store_u64_le(page_length, page, page0::create_word_522, 0);
  // Only the capacity is set; the count and entries after it stay zero, so the table-lock area
  // starts out empty.
  store_u16_le(page_length, page, page0::table_lock_area, page0::table_lock_capacity);
}

// The header is not const because encoding stores both CRCs in it. The page buffer is freed before
// the status is looked at, so a failed write does not leak it.
Status write_new_page0(FileRecord& file, FileHeader& header) {
  uint8_t* page = static_cast<uint8_t*>(mem_alloc(kFilePageBytes));
  if (page == nullptr) return status_of(ErrorCode::out_of_memory);
  build_new_page0(header, page, kFilePageBytes);
  Status status = write_exact(file, 0, page, kFilePageBytes);
  mem_free(page);
  return status;
}

namespace {

// Every field the header parse reads lies below this offset.
constexpr uint64_t kHeaderFieldsEnd = page0::comment + kCommentAreaBytes;
// What an open reads of page 0: the first block, which holds every field.
constexpr uint64_t kHeaderReadBytes = 4096;
// 160 + 96 = 256, well inside 4096, so no field load in the parse can run past the block that an
// open reads. A field placed beyond that block needs a larger read.
static_assert(kHeaderFieldsEnd <= kHeaderReadBytes && kHeaderReadBytes <= kFilePageBytes);

// The caller must supply at least kHeaderFieldsEnd bytes; the length is not checked here. When the
// status is not ok, the value may be partly filled and must not be used.
Outcome<FileHeader> parse_header_fields(const uint8_t* bytes, uint64_t length);

}  // namespace

// Asks for a full page although the fields end at byte 256, so that a cut-off page is refused.
// read_file_header skips this entry because it holds only 4096 bytes and proves the page's size in
// another way.
Outcome<FileHeader> parse_file_header(const uint8_t* bytes, uint64_t length) {
  if (bytes == nullptr || length < kFilePageBytes) {
    Outcome<FileHeader> out;
    out.status = status_of(ErrorCode::invalid_argument);
    return out;
  }
  return parse_header_fields(bytes, length);
}

namespace {

Outcome<FileHeader> parse_header_fields(const uint8_t* bytes, uint64_t length) {
  Outcome<FileHeader> out;
  // Magic comes before the CRC, so that a file of another format is reported as not_zeq_file and
  // not as a damaged database.
  if (std::memcmp(bytes + page0::magic, kFileMagic, sizeof(kFileMagic)) != 0) {
    out.status = status_of(ErrorCode::not_zeq_file);
    return out;
  }
  // This CRC covers the version, page size and flags, so it has to pass before they are judged. A
  // flipped bit in the version then gives corrupted and not a misleading version_mismatch.
  if (crc32(bytes, page0::crc_a) != load_u32_le(length, bytes, page0::crc_a)) {
    out.status = status_of(ErrorCode::corrupted);
    return out;
  }
  FileHeader& h = out.value;
  h.major_version = load_u16_le(length, bytes, page0::major_version);
  h.minor_version = load_u16_le(length, bytes, page0::minor_version);
  if (h.major_version != kFormatMajor || h.minor_version != kFormatMinor) {
    out.status = status_of(ErrorCode::version_mismatch);
    return out;
  }
  h.page_size = load_u32_le(length, bytes, page0::page_size);
  if (h.page_size != kFilePageBytes) {
    out.status = status_of(ErrorCode::unsupported_page_size);
    return out;
  }
  h.feature_flags = load_u64_le(length, bytes, page0::feature_flags);
  // Only unknown upper bits refuse the file; unknown lower bits pass. With bit 32 known, flags
  // 0x100000005 leave 5, which shifts to 0 and passes, while 0x200000000 leaves 2 and is refused.
  if (((h.feature_flags & ~kFeatureUpperKnown) >> 32) != 0) {
    out.status = status_of(ErrorCode::version_mismatch);
    return out;
  }
  h.zone_minutes = load_i16_le(length, bytes, page0::zone_minutes);
  // The range is tested as well as the CRC, because a matching CRC shows only that the bytes are
  // as written, not that the value makes sense. Both limits are allowed values.
  if (crc32(bytes + kBlockBStart, kBlockBLength) != load_u32_le(length, bytes, page0::crc_b) ||
      h.zone_minutes < kZoneMinutesMin || h.zone_minutes > kZoneMinutesMax) {
    out.status = status_of(ErrorCode::corrupted);
    return out;
  }
  std::memcpy(h.magic, bytes + page0::magic, sizeof(h.magic));
  h.header_length = load_u16_le(length, bytes, page0::header_length);
  h.application_id = load_u32_le(length, bytes, page0::application_id);
  h.file_id = load_u64_le(length, bytes, page0::file_id);
  h.creation_time = load_i64_le(length, bytes, page0::creation_time);
  h.source_file_id = load_u64_le(length, bytes, page0::source_file_id);
  h.application_value = load_u32_le(length, bytes, page0::application_value);
  h.archive_flag = load_u8(length, bytes, page0::archive_flag);
  h.carried_byte = load_u8(length, bytes, page0::carried_byte);
  h.crc_a = load_u32_le(length, bytes, page0::crc_a);
  h.catalog_copy_a = load_u32_le(length, bytes, page0::catalog_copy_a);
  h.catalog_copy_b = load_u32_le(length, bytes, page0::catalog_copy_b);
  h.catalog_pages = load_u32_le(length, bytes, page0::catalog_pages);
  h.schema_page = load_u32_le(length, bytes, page0::schema_page);
  h.catalog_entries = load_u32_le(length, bytes, page0::catalog_entries);
  h.current_copy = load_u8(length, bytes, page0::current_copy);
  h.commit_in_progress = load_u8(length, bytes, page0::commit_in_progress);
  h.last_commit_time = load_i64_le(length, bytes, page0::last_commit_time);
  h.crc_b = load_u32_le(length, bytes, page0::crc_b);
  // From here on the fields lie past byte 131, outside both CRC blocks, so they are taken as
  // found.
  h.commit_stamp = load_u64_le(length, bytes, page0::commit_stamp);
  h.last_defrag_time = load_i64_le(length, bytes, page0::last_defrag_time);
  h.defrag_commit_stamp = load_u64_le(length, bytes, page0::defrag_commit_stamp);
  std::memcpy(h.comment_area, bytes + page0::comment, kCommentAreaBytes);
  return out;
}

}  // namespace

Outcome<FileHeader> read_file_header(FileRecord& file) {
  // Only the block that holds the fields is read (a whole page would cost an
  // open 256 KiB of copying); the file's size says whether page 0 is whole.
  Outcome<FileHeader> out;
  uint8_t block[kHeaderReadBytes];
  Outcome<uint64_t> got = file_read_at(file, 0, block, sizeof(block));
  if (!got.status.ok()) {
    out.status = got.status;
    return out;
  }
  bool whole = false;
  // A read that does not fill the block already proves the file shorter than a page, so the size
  // is asked only after a full one. A file of 5000 bytes fills the block but is below 262,144, so
  // whole stays false.
  if (got.value == sizeof(block)) {
    Outcome<int64_t> size = file_size(file);
    if (!size.status.ok()) {
      out.status = size.status;
      return out;
    }
    whole = size.value >= static_cast<int64_t>(kFilePageBytes);
  }
  // For a file that is not whole, the magic decides between foreign and cut short. The count of
  // bytes read is tested first, so that the comparison never looks at parts of the block the read
  // did not fill.
  if (whole) {
    out = parse_header_fields(block, got.value);
  } else if (got.value < sizeof(kFileMagic) || std::memcmp(block + page0::magic, kFileMagic, sizeof(kFileMagic)) != 0) {
    // Too short to hold the magic, or another format's bytes: not a database of ours.
    out.status = status_of(ErrorCode::not_zeq_file);
  } else {
    out.status = status_of(ErrorCode::corrupted);  // ours, cut short
  }
  return out;
}

// All of bytes 0-131 are rebuilt from the record, so it must hold the file's current values in
// every field; a stale one would be written back with a valid CRC.
Status write_file_header(FileRecord& file, FileHeader& header) {
  uint8_t bytes[page0::header_write_bytes];
  encode_file_header(header, bytes, sizeof(bytes));
  return write_exact(file, 0, bytes, sizeof(bytes));
}

Status write_commit_stamp(FileRecord& file, const FileHeader& header) {
  uint8_t bytes[8];
  store_u64_le(sizeof(bytes), bytes, 0, header.commit_stamp);
  return write_exact(file, page0::commit_stamp, bytes, sizeof(bytes));
}

Outcome<uint64_t> read_commit_stamp(FileRecord& file) {
  Outcome<uint64_t> out;
  uint8_t bytes[8];
  out.status = read_exact(file, page0::commit_stamp, bytes, sizeof(bytes));
  if (out.status.ok()) out.value = load_u64_le(sizeof(bytes), bytes, 0);
  return out;
}

Outcome<int16_t> read_zone_minutes(FileRecord& file) {
  Outcome<int16_t> out;
  uint8_t bytes[2];
  out.status = read_exact(file, page0::zone_minutes, bytes, sizeof(bytes));
  if (out.status.ok()) out.value = load_i16_le(sizeof(bytes), bytes, 0);
  // The range check is the only test of the value here, since this short read does not cover the
  // rest of block B and cannot check its CRC.
  if (out.status.ok() && (out.value < kZoneMinutesMin || out.value > kZoneMinutesMax)) {
    out.status = status_of(ErrorCode::corrupted);
  }
  return out;
}

Outcome<uint64_t> read_feature_flags(FileRecord& file) {
  Outcome<uint64_t> out;
  uint8_t bytes[8];
  out.status = read_exact(file, page0::feature_flags, bytes, sizeof(bytes));
  if (out.status.ok()) out.value = load_u64_le(sizeof(bytes), bytes, 0);
  // The same mask test as in parse_header_fields; the two must stay in step, or a file refused at
  // open could pass here.
  if (out.status.ok() && ((out.value & ~kFeatureUpperKnown) >> 32) != 0)
    out.status = status_of(ErrorCode::version_mismatch);
  return out;
}

// The two words are neighbours, 140-147 and 148-155, so one 16-byte write replaces both.
Status write_defrag_stamp(FileRecord& file, const FileHeader& header) {
  uint8_t bytes[16];
  store_i64_le(sizeof(bytes), bytes, 0, header.last_defrag_time);
  store_u64_le(sizeof(bytes), bytes, 8, header.defrag_commit_stamp);
  return write_exact(file, page0::last_defrag_time, bytes, sizeof(bytes));
}

Status write_file_comment(FileRecord& file, const FileHeader& header) {
  uint8_t bytes[kCommentAreaBytes];
  encode_comment_area(header, bytes);
  return write_exact(file, page0::comment, bytes, sizeof(bytes));
}

// The view points into the header's own comment area: it is valid only while that header lives and
// its comment is unchanged. A comment of exactly 64 bytes needs no zero byte, as the length limit
// ends the scan.
std::string_view header_comment(const FileHeader& header) {
  const char* text = reinterpret_cast<const char*>(header.comment_area);
  size_t length = 0;
  while (length < kFileCommentBytes && text[length] != '\0') ++length;
  return std::string_view(text, length);
}

Status store_file_comment(FileRecord& file, FileHeader& header, std::string_view text) {
  if (text.size() > kFileCommentBytes) return status_of(ErrorCode::invalid_argument);
  // Building the new area in a copy also lets text be a view into this same header, such as the
  // result of header_comment.
  FileHeader changed = header;
  // The whole area is cleared first, so that a shorter comment does not keep the tail of a longer
  // one.
  std::memset(changed.comment_area, 0, kCommentAreaBytes);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(changed.comment_area, text.data(), text.size());
  Status status = write_file_comment(file, changed);
  if (status.ok()) std::memcpy(header.comment_area, changed.comment_area, kCommentAreaBytes);
  return status;
}

Status store_application_id(FileRecord& file, FileHeader& header, uint32_t id, uint32_t value) {
  FileHeader changed = header;
  changed.application_id = id;
  changed.application_value = value;
  Status status = write_file_header(file, changed);
  // Copying the whole record also brings over the new CRCs, which the encode stored in the copy.
  if (status.ok()) header = changed;
  return status;
}

Status store_feature_flags(FileRecord& file, FileHeader& header, uint64_t flags) {
  constexpr uint64_t kLower = 0xFFFFFFFFu;
  if ((flags & ~kLower) != 0) return status_of(ErrorCode::invalid_argument);
  FileHeader changed = header;
  // The lower half is replaced, not merged, so callers pass every lower bit they want to keep. A
  // header with 0x100000001 and flags 4 gives 0x100000004: bit 32 stays, bit 0 is gone.
  changed.feature_flags = flags | (header.feature_flags & ~kLower);
  Status status = write_file_header(file, changed);
  if (status.ok()) header = changed;
  return status;
}

Status store_page_compression(FileRecord& file, FileHeader& header, bool compress) {
  // The upper bits are masked off because store_feature_flags refuses them as input; it adds them
  // back from the header itself.
  const uint64_t lower = header.feature_flags & 0xFFFFFFFFu;
  // The stored bit means compression is off, so turning compression on clears it: lower bits 5
  // become 1, and turning it off again makes 5.
  const uint64_t flags = compress ? lower & ~kFeatureCompressionOff : lower | kFeatureCompressionOff;
  return store_feature_flags(file, header, flags);
}

Status record_defragment(FileRecord& file, FileHeader& header, int64_t now) {
  FileHeader changed = header;
  changed.last_defrag_time = now;
  // The stamp comes from the header in memory, so that must hold the latest commit stamp when this
  // is called.
  changed.defrag_commit_stamp = header.commit_stamp;
  Status status = write_defrag_stamp(file, changed);
  if (status.ok()) header = changed;
  return status;
}

uint32_t lease_owner_for_process(uint32_t process_id) {
  return process_id == kLeaseOwnerEngine ? kLeaseOwnerProcessOne : process_id;
}

// XORs the two halves of the id and never returns 0 or 1. Id 0x200000005 gives 7. Equal halves
// give 0, which is raised to 1 and then, like any other 1, replaced by kLeaseOwnerSessionOne,
// 4194306.
uint32_t lease_owner_for_session(uint64_t session_id) {
  uint32_t high = static_cast<uint32_t>(session_id >> 32);
  uint32_t low = static_cast<uint32_t>(session_id);
  uint32_t folded = high ^ low;
  if (high == low) folded += 1;
  return folded == kLeaseOwnerEngine ? kLeaseOwnerSessionOne : folded;
}

// The fields are packed without padding: kind at 0, owner at 1-4, time at 5-12, extra at 13-14.
// The struct in memory may be padded, so it cannot be copied as a whole.
void encode_writer_lease(const WriterLease& lease, uint8_t out[kWriterLeaseBytes]) {
  store_u8(kWriterLeaseBytes, out, 0, lease.kind);
  store_u32_le(kWriterLeaseBytes, out, 1, lease.owner);
  store_i64_le(kWriterLeaseBytes, out, 5, lease.time);
  store_u16_le(kWriterLeaseBytes, out, 13, lease.extra);
}

// Kind is not validated; acquire and release treat every value other than 0 as a held lease.
WriterLease decode_writer_lease(const uint8_t bytes[kWriterLeaseBytes]) {
  WriterLease lease;
  lease.kind = load_u8(kWriterLeaseBytes, bytes, 0);
  lease.owner = load_u32_le(kWriterLeaseBytes, bytes, 1);
  lease.time = load_i64_le(kWriterLeaseBytes, bytes, 5);
  lease.extra = load_u16_le(kWriterLeaseBytes, bytes, 13);
  return lease;
}

Outcome<WriterLease> read_writer_lease(FileRecord& file) {
  Outcome<WriterLease> out;
  uint8_t bytes[kWriterLeaseBytes];
  out.status = read_exact(file, page0::writer_lease, bytes, sizeof(bytes));
  if (out.status.ok()) out.value = decode_writer_lease(bytes);
  return out;
}

// Wall-clock time is used because the stored time is compared by other processes that share the
// file.
Status acquire_writer_lease(FileRecord& file, LeaseKind kind, uint32_t owner, uint16_t extra) {
  return acquire_writer_lease_at(file, kind, owner, extra, platform::wall_seconds());
}

Status acquire_writer_lease_at(FileRecord& file, LeaseKind kind, uint32_t owner, uint16_t extra, int64_t now) {
  // A LeaseKind can hold any byte value through a cast, hence the upper bound. Writing kind free
  // would leave a lease that others read as not held.
  if (kind == LeaseKind::free || static_cast<uint8_t>(kind) > 3) return status_of(ErrorCode::invalid_argument);
  Outcome<WriterLease> held = read_writer_lease(file);
  // With a lease taken by another owner at 100, a call at 105 is 5 seconds later and still busy,
  // while one at 106 takes it over. Testing for a future time first also keeps the subtraction
  // from going negative.
  if (held.status.ok() && held.value.kind != 0) {
    // Nothing is renewed here: the stored time, kind and extra stay those of the first
    // acquisition, so the 5 seconds that others measure still run from then.
    if (held.value.owner == owner) return status_ok();
    // A time ahead of now (the clock stepped back) is live: taking it over
    // could cut into a writer that has just begun.
    if (held.value.time >= now || now - held.value.time <= kLeaseStaleSeconds) return status_of(ErrorCode::busy);
  }
  WriterLease lease{static_cast<uint8_t>(kind), owner, now, extra};
  uint8_t bytes[kWriterLeaseBytes];
  encode_writer_lease(lease, bytes);
  return write_exact(file, page0::writer_lease, bytes, sizeof(bytes));
}

Status release_writer_lease(FileRecord& file, uint32_t owner) {
  Outcome<WriterLease> held = read_writer_lease(file);
  if (!held.status.ok() || held.value.kind == 0) return status_ok();
  // Age does not matter here. A holder whose stale lease was taken over gets busy and leaves the
  // new owner's lease in place.
  if (held.value.owner != owner) return status_of(ErrorCode::busy);
  // Read just now and held: zeros go straight in.
  const uint8_t zeros[kWriterLeaseBytes] = {};
  Status status = write_exact(file, page0::writer_lease, zeros, sizeof(zeros));
  if (status.code == ErrorCode::out_of_memory) status.code = ErrorCode::io_error;
  return status;
}

Status clear_writer_lease(FileRecord& file) {
  // Every read-write open clears: a lease already free costs a read, not a
  // write that dirties page 0 and the file's times.
  uint8_t zeros[kWriterLeaseBytes] = {};
  uint8_t held[kWriterLeaseBytes];
  // All 15 bytes are compared, not just the kind, so leftovers behind a zero kind are cleared too.
  // If the read fails or falls short, the write is tried and its status is returned.
  if (read_exact(file, page0::writer_lease, held, sizeof(held)).ok() && std::memcmp(held, zeros, sizeof(held)) == 0) {
    return status_ok();
  }
  return write_exact(file, page0::writer_lease, zeros, sizeof(zeros));
}

}  // namespace zeq
