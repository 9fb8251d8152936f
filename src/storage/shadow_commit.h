// Shadow pages and the catalog commit: how a write transaction adds and
// changes pages without disturbing what readers see, and how it becomes
// durable at once.
//
// Invariants (the checks in shadow_commit.cpp carry their numbers):
//  1. A frame that a committed catalog names is never written until no reader
//     can see it: the first change of a page this transaction does not own
//     goes to a new entry, which it owns, with a new frame (shadow_write_page;
//     the old entry is freed, its frame deferred); a new page takes a free
//     entry (catalog_add_page); only the frame of a page the transaction owns,
//     which it alone can see, is rewritten in place, and a write of any other
//     page (write_page_frame) takes a new frame and defers the old one.
//  2. A deferred frame becomes a retired entry at commit (stamped with the
//     commit stamp and the pin generation) and is given back only when no
//     process reads a catalog older than its stamp and no version of this
//     process pinned before its generation remains (free_retired_frames: its
//     stamp at most the oldest reader's, its generation at most the first pin
//     generation of the oldest pinned version).
//  3. The header names a complete catalog copy at every instant: the commit
//     writes the catalog into the copy the header does not name, syncs, and
//     only then flips the header with one write that carries the copies, the
//     pages per copy and the current byte together (catalog_pages.h).
//  4. Nothing a transaction wrote is visible before the flip: every failure
//     before it leaves the file naming the old copy, and the frames written
//     lie in places the old catalog considers free.
//  5. A failed header write is followed by one attempt to put back the header
//     the file held before it, so that a write cut short does not leave a
//     header whose checks fail; the put-back counts only once it is synced.
//     A flip whose put-back is not confirmed may stand in the file: the
//     commit is then failed_after_flip, never failed.
//  6. Two syncs make a commit durable. The first covers the transaction's
//     frames, the header with the commit-in-progress byte set and the new
//     catalog copy; the second covers the flip, and then the commit has
//     landed. The cleared byte, the commit time and the new stamp at 132 are
//     written after it without a sync: they become durable with the next
//     commit's first sync. A reopen that finds the byte set trims the file
//     (trim_unused_pages), which is harmless after a landed commit; a stamp
//     one behind after a power cut only keeps retired frames a commit longer.
//  7. A commit that failed at or after its flip leaves the file naming either
//     copy, with the stamp at 132 moved on (unsynced) so that no other
//     writer's view of the old catalog passes its stamp check; the in-memory
//     view is no longer known to match it, and every later commit through the
//     same track is refused until the database is reopened from the file.
//  8. One writer at a time: a commit needs the record's writer byte, and
//     under it the stamp at 132 must still be the one the view was loaded at
//     (else 30005, nothing written); a page write from a stale view
//     (shadow_write_page, catalog_add_page) is refused the same way before it
//     touches a frame.
//  9. What the disk must give: a write that lies within one 512-byte sector
//     lands whole or not at all (the header write, bytes 0-131, and the
//     stamp, 132-139, each lie in sector 0); a longer write may land in part,
//     sector by sector; a sync makes every earlier write of the file durable,
//     and writes after a sync never land before it. Nothing else is assumed:
//     frames and catalog pages are checked by their CRCs, and the flip is the
//     only write that publishes anything.
//
// A commit, and the function behind each transition:
//
//   idle ──commit_catalog──► checks: holder failed (40002), check_written_pages,
//     │                      the writer byte (90001), the stamp (30005),
//     │                      acquire_writer_lease (30002), conflict check (30005)
//     │  any refusal ──────────────────────────────────────────► refused
//     ▼ write_file_header(in progress)
//   marked ── retire_deferred_frames, grow_catalog_copies,
//     │       write_catalog_copy(other), sync_file (the first sync)
//     ▼
//   copy_written ── write_file_header(flipped) ──► flipped
//     │                                              │ sync_file (the second sync),
//     │                                              │ write_file_header(cleared), write_commit_stamp
//     │                                              ▼
//     │                                            landed ── lock_reader_stamp(new),
//     │                                              │ unlock_reader_stamp(old), trim_after_commit,
//     │                                              │ clear_txn_catalog_state, catalog_rebuild_index
//     │                                              ▼
//     │                                            idle (release_writer_lease)
//     ├─ a failure in marked or copy_written, or a flip put back ──► failed: the
//     │    file names the old copy; revert_catalog_growth; the caller rolls back
//     │    (restore_catalog_snapshot)
//     └─ a failure in flipped, or a flip not put back ──► failed_after_flip (50002
//          for a sync): the file names either copy; the caller reopens the database
//
// Messages go to the thread's last error with the code (these routines have
// no handle at hand).
//
// Threads: the one thread that holds the handle exclusively, the write gate
// and (for the commit) the writer byte and the lease. Readers in this process
// read pinned versions, never the live holder.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "storage/catalog_version.h"
#include "storage/file_header.h"
#include "storage/file_layer.h"
#include "storage/frames.h"

namespace zeq {

struct Schema;

inline constexpr uint64_t kNoPageBound = ~uint64_t{0};

// The process-wide count that turns off the reuse of free entries while a
// transaction other than the writer's own is open anywhere in the process:
// true counts one transaction in, false one out (never below zero). A holder
// whose handle's transaction is among those counted says so in
// counts_open_txn; its own transaction does not stop its reuse, for the
// freed bitmap already keeps what it freed until its commit, and without
// reuse every one-row commit would add entries to the catalog for good.
void set_transaction_open_anywhere(bool open);
bool transaction_open_anywhere();
// Whether a transaction is open in the process that is not the holder's.
bool transaction_open_elsewhere(const CatalogHolder& holder);

// The commit stamp at 132: read from the file, or, while the record holds
// the writer byte and has read it since taking the byte, the value it read
// then (no other writer can move it meanwhile; this record's own stamp
// writes forget it). Read failures as they come.
Outcome<uint64_t> read_commit_stamp_held(FileRecord& file);

// Whether the file's commit stamp (offset 132) is still the one this view was
// loaded at: 30005 (message in the thread's last error) when another writer
// committed since, for the page writes would land in frames its catalog
// uses. Read failures as they come.
Status check_view_current(FileRecord& file, const FileHeader& header);

// Writes a changed page: in place when this transaction created it, else as
// a shadow under a new page number (the old entry is freed, its frame
// deferred). Data and junction heads are stamped into the caller's image.
// Answers the page number where the image now lies; the caller moves its
// references to it. 90001 for no image, no version or a page past the
// catalog; 30005 from a stale view (check_view_current) before anything is
// written; the failures of the entry search and of the frame write (the old
// page is then unchanged).
Outcome<uint32_t> shadow_write_page(FileRecord& file, FileHeader& header, CatalogHolder& holder, uint32_t page,
                                    uint8_t* image);

// Adds a page: a free or new entry, marked owned; for data and junction
// pages the head is stamped (check word, page number, owner, kind) into the
// caller's image; the image is written into a frame and the entry gets kind,
// owner, 262,144 free bytes, the image's CRC-32, an empty id range (and, for
// a junction page, an empty second range). 90001 for a null image; the
// failures of the entry search and of the frame write.
Outcome<uint32_t> catalog_add_page(FileRecord& file, FileHeader& header, CatalogHolder& holder, uint8_t* image,
                                   uint16_t owner, uint8_t kind);

// Encodes a page image and writes it into a frame of the class its stored
// length needs: the entry's own frame when this transaction owns the page and
// the class holds, else a new one (the old one released when owned, else
// deferred). Kind 0 takes kind and owner from the entry. With a page bound
// the new frame must lie below it; when none does, nothing is written and the
// call succeeds. 90001 for bad arguments or a data or junction head whose rows
// do not fit (message in the thread's last error), 40002 for a failed holder
// or no frame, 50002 for a short write; a failed write frees the frame it
// took and leaves the entry as it was. A frame inside the file is read back
// and only its differing 4 KiB blocks are written (whole after a failed frame
// write or commit sync of this holder). A data or junction page with room for
// another record is stored raw, so that appends change only its head and
// tail; the write that fills it compresses it.
Status write_page_frame(FileRecord& file, CatalogHolder& holder, uint32_t page, const uint8_t* image,
                        uint64_t page_bound, uint8_t kind, uint16_t owner);

// The first reusable free entry at or after first free (none while a
// transaction other than the holder's is open in the process, or when the
// freed bitmap lost a mark), else a new entry at the end.
Outcome<uint32_t> find_free_catalog_entry(FileHeader& header, CatalogHolder& holder);

// Checks the data pages this transaction wrote against the schema's row
// widths: 40002 when the log lost an item, 90001 when a page's width is not
// the schema's (messages in the thread's last error).
Status check_written_pages(CatalogHolder& holder, const Schema* schema);

enum class CommitPhase : uint8_t {
  idle = 0,
  refused = 1,       // stopped by a check; nothing but possibly the lease was written
  marked = 2,        // the commit-in-progress byte is written
  copy_written = 3,  // the mark and the other copy, with the new catalog, are durable
  flipped = 4,       // the header names the new copy
  landed = 5,        // the flip is durable; the cleared byte and the new stamp are written
  failed = 6,        // failed before the flip: the file names the old copy
  failed_after_flip = 7,
};

// What the last commit through this record reached. A record left at
// failed_after_flip refuses every later commit with its code.
struct CommitTrack {
  CommitPhase phase = CommitPhase::idle;
  ErrorCode code = ErrorCode::none;
  // A write or sync of the unnamed catalog copy failed: what reads back of it
  // may be cached bytes the disk never got, so the next commit writes it
  // whole instead of skipping pages that look unchanged.
  uint8_t copy_in_doubt = 0;
};

// Commits the catalog: the checks, the writer byte the record must hold
// (90001 "commit without the writer byte"), the stamp at 132 against the
// header's (30005 without writing anything), the lease for `owner` (kind
// commit), the conflict check against commits since begin_stamp (when touched
// tables are given and begin_stamp is not 0), then the shadow copy and the
// flip in two syncs, then the reader lock moved to the new stamp and the
// tidy-up after it. The lease is released whatever happens after it was
// taken. `track` may be null.
Status commit_catalog(FileRecord& file, FileHeader& header, CatalogHolder& holder, uint32_t owner, uint64_t begin_stamp,
                      const uint16_t* touched_tables, uint32_t touched_count, const Schema* schema, CommitTrack* track);

// Frees the retired entries whose retire stamp is at most reader_stamp and
// whose generation is at most pin_bound; their frames go back to the map at
// once when it is not stale. The entries enter the freed bitmap.
void free_retired_frames(CatalogHolder& holder, uint64_t pin_bound, uint64_t reader_stamp);
// The first pin generation of the oldest pinned version; all ones when none.
uint64_t oldest_pin_generation(const CatalogHolder& holder);

// After a commit found interrupted: reclaims what no reader can see, cuts
// trailing unused entries and cuts the file after its last page in use.
Status trim_unused_pages(FileRecord& file, FileHeader& header, CatalogHolder& holder);

// The catalog side of the frame tidy-up, for trim_after_commit.
FrameCatalogHooks catalog_frame_hooks(CatalogHolder& holder);

}  // namespace zeq
