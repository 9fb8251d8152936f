/*
 * Guesses a column type for each key of an NDJSON file. Every non-blank line is counted, but only
 * lines in the sample are parsed, and their values are folded into the KeyGuess of their key. The
 * flags of a guess start at 1 and are cleared by evidence against them, so what remains at the end
 * of the file decides the type. The specs are written after the last check, so a failure past the
 * zeroing leaves the result all zero.
 */
#include "loader/ndjson/ndjson_analysis.h"

#include <cstring>
#include <new>

#include "core/error_catalogue.h"
#include "core/memory.h"
#include "core/text_fold.h"
#include "loader/frame/cell_parsers.h"
#include "loader/ndjson/ndjson_reader.h"

namespace zeq {
namespace {

// Four bytes "t" + "rue" or five "f" + "alse", the rest in any case.
bool is_bool_word(const char* t, uint64_t n) {
  if (n == 4 && t[0] == 't') return ascii_fold_equal(t + 1, 3, "rue", 3);
  if (n == 5 && t[0] == 'f') return ascii_fold_equal(t + 1, 4, "alse", 4);
  return false;
}

// Sign, digits with at most one point (a digit somewhere), an exponent.
bool is_number_text(const char* t, uint64_t n) {
  // Takes "5.", ".5" and "-1.5e+3"; "." fails for want of a digit and "1e" for want of an exponent
  // digit.
  uint64_t i = 0;
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  uint64_t digits = 0;
  while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    uint64_t exponent = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == n;
}

// The bounds are inclusive and in bytes: 16 gives 4, 17 gives 5, 129 gives 7.
uint32_t text_class(uint64_t longest) {
  if (longest <= 16) return 4;
  if (longest <= 32) return 5;
  if (longest <= 128) return 6;
  return 7;
}

// The message is stored only with a valid handle and a known code; the returned status carries the
// code either way.
Status fail(DatabaseHandle* h, ErrorCode code, const char* message) {
  if (handle_valid(h) && is_known_error_code(code)) store_error(h, code, "%s", message);
  return status_of(code);
}

struct Owned {
  NdjsonFile file;
  ParsedLine* line = nullptr;
  KeyGuess* guesses = nullptr;
  ~Owned() {
    ndjson_file_close(file);
    if (line != nullptr) parsed_line_free(*line);
    mem_free(line);
    mem_free(guesses);
  }
};

}  // namespace

void update_key_guess(KeyGuess& g, const SourceValue& v) {
  if (v.nested != 0) {
    g.seen = 1;
    g.nested_seen = 1;
    return;
  }
  // A null is no evidence: a key met with nothing but nulls stays unseen.
  if (v.kind == SourceKind::null) return;
  g.seen = 1;
  if (v.kind == SourceKind::integer) {
    g.may_be_bool = 0;
    g.may_be_date = 0;
    g.may_be_datetime = 0;
    return;
  }
  if (v.kind != SourceKind::text) return;
  const char* t = v.data;
  const uint64_t n = v.length;
  if (is_bool_word(t, n)) {
    g.may_be_number = 0;
    g.may_be_date = 0;
    g.may_be_datetime = 0;
    return;
  }
  g.may_be_bool = 0;
  // Fractions and integers beyond 64 bits also arrive here as text, because the parser makes
  // integers only of literals that fit.
  if (!is_number_text(t, n) || number_drops_characters(t, n)) g.may_be_number = 0;
  g.text_seen = 1;
  if (n > g.longest_text) g.longest_text = n;
  if (g.may_be_date != 0 && !parse_date_cell(t, n).status.ok()) g.may_be_date = 0;
  if (g.may_be_datetime != 0) {
    // The zone suffix is cut off before the parse. The longest fraction met is kept, since it
    // picks between the datetime codes.
    const ZoneSplit zone = split_tz_suffix(t, n);
    Outcome<DateTimeParts> parsed = parse_datetime_cell(t, zone.length);
    if (!parsed.status.ok()) {
      g.may_be_datetime = 0;
    } else if (parsed.value.fraction_digits > g.fraction_digits) {
      g.fraction_digits = static_cast<uint8_t>(parsed.value.fraction_digits > 255 ? 255 : parsed.value.fraction_digits);
    }
  }
}

// The order of the tests settles cases where several flags survive: texts that pass as both date
// and datetime give 8. For datetimes, no fraction digits give 10, two give 11 and six give 12.
uint32_t key_guess_type(const KeyGuess& g) {
  if (g.seen == 0) return 4;
  if (g.may_be_bool != 0) return 3;
  if (g.text_seen == 0 && g.nested_seen == 0) return 1;
  // Without any text longest_text is still 0, so this gives 4.
  if (g.text_seen == 0) return text_class(g.longest_text);
  if (g.may_be_date != 0) return 8;
  if (g.may_be_datetime != 0) return g.fraction_digits == 0 ? 10 : g.fraction_digits <= 3 ? 11 : 12;
  if (g.may_be_number != 0) return 1;
  return text_class(g.longest_text);
}

Status ndjson_analyze(DatabaseHandle* h, const char* path, const NdjsonAnalyzeOptions* options, NdjsonAnalysis* out) {
  if (out == nullptr) return fail(h, ErrorCode::invalid_argument, "ndjson analyze: out is null");
  std::memset(out, 0, sizeof *out);
  if (path == nullptr) return fail(h, ErrorCode::invalid_argument, "ndjson analyze: path/out is null");
  Owned owned;
  Status opened = ndjson_file_open(path, owned.file);
  if (!opened.ok()) return fail(h, opened.code, "ndjson analyze: cannot read file");
  const int32_t sample = options != nullptr && options->sample_lines >= 1 ? options->sample_lines
                                                                          : kNdjsonDefaultSample;
  owned.guesses = static_cast<KeyGuess*>(mem_alloc(sizeof(KeyGuess) * kNdjsonMaxKeys));
  owned.line = static_cast<ParsedLine*>(mem_alloc(sizeof(ParsedLine)));
  if (owned.guesses == nullptr || owned.line == nullptr) {
    return fail(h, ErrorCode::out_of_memory, "ndjson analyze: oom");
  }
  new (owned.line) ParsedLine();
  ParsedLine& line = *owned.line;
  uint32_t guess_count = 0;
  uint64_t line_count = 0;
  int32_t parsed = 0;
  for (;;) {
    const char* text = nullptr;
    uint64_t length = 0;
    const int32_t got = ndjson_file_next(owned.file, &text, &length);
    if (got < 0) return fail(h, static_cast<ErrorCode>(-got), "ndjson analyze: cannot read file");
    if (got == 0) break;
    ++line_count;
    // Past the sample the loop goes on for the count alone, so a malformed line there does not
    // fail the analysis.
    if (parsed >= sample) continue;
    const ErrorCode r = parse_ndjson_line(text, length, line);
    if (r == ErrorCode::out_of_memory) return fail(h, r, "ndjson analyze: out of memory");
    // A line with too many entries ends here too and is reported as malformed.
    if (r != ErrorCode::none) return fail(h, ErrorCode::source_malformed, "ndjson analyze: malformed JSON line");
    ++parsed;
    for (uint32_t k = 0; k < line.entry_count; ++k) {
      const char* key = line_key(line, k);
      const uint32_t key_length = line.entries[k].key_length;
      uint32_t g = 0;
      while (g < guess_count && !key_equals_name(key, key_length, owned.guesses[g].name)) ++g;
      if (g == guess_count) {
        // The table is full: a further new key is dropped, while known keys go on collecting
        // evidence.
        if (guess_count == kNdjsonMaxKeys) continue;
        // The array is raw memory, so a slot is constructed when first used; the may_be flags have
        // to start at 1.
        new (&owned.guesses[g]) KeyGuess();
        const uint32_t kept = key_kept_length(key, key_length);
        std::memcpy(owned.guesses[g].name, key, kept);
        owned.guesses[g].name[kept] = 0;
        ++guess_count;
      }
      update_key_guess(owned.guesses[g], line.entries[k].value);
    }
  }
  // Reached for a file of blank lines, and also when the sampled objects are all empty.
  if (guess_count == 0) return fail(h, ErrorCode::source_malformed, "ndjson analyze: no objects found");
  out->column_count = guess_count;
  out->line_count = line_count;
  for (uint32_t g = 0; g < guess_count; ++g) {
    ZeqColumnSpec& spec = out->columns[g];
    spec.version = ZEQ_LOADER_SPEC_VERSION;
    spec.source_column = static_cast<int32_t>(g);
    std::memcpy(spec.name, owned.guesses[g].name, sizeof spec.name);
    spec.include = 1;
    spec.type = key_guess_type(owned.guesses[g]);
    spec.blob_encoding = 0;
  }
  if (handle_valid(h)) {
    h->last_error = 0;
    h->message[0] = 0;
  }
  return status_ok();
}

}  // namespace zeq
