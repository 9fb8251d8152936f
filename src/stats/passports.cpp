/*
 * Writes one fixed JSON document from constant tables. The tables at the top hold the wording,
 * kForms ties each form to its types, filters and benefit text, and write_index_kinds_json walks
 * them in array order through the two member helpers. Nothing is read from a database, so a change
 * of wording or order here is a change of the output.
 */
#include "stats/passports.h"

#include <span>
#include <string_view>

namespace zeq {
namespace {

// Views only: the strings and arrays behind an entry must have static lifetime, as the literals
// and constexpr arrays below do.
struct Form {
  std::string_view name;
  std::span<const JsonText> types;
  std::span<const JsonText> accelerates;
  std::string_view benefit;
};

// Keeps the pointer and length without copying, so it is meant for literals.
constexpr JsonText text(std::string_view s) { return JsonText{s.size(), s.data()}; }

constexpr JsonText kKeyTypes[] = {text("number"), text("date"), text("time"), text("datetime")};
constexpr JsonText kKeyFilters[] = {text("="),
                                    text("<"),
                                    text("<="),
                                    text(">"),
                                    text(">="),
                                    text("between"),
                                    text("in [list]"),
                                    text("in [subquery]"),
                                    text("or-chain of = on the same column")};
constexpr JsonText kTextTypes[] = {text("text")};
constexpr JsonText kTextFilters[] = {text("="), text("in [list]"), text("like \"x%\""), text("like \"%x\""),
                                     text("contains")};
constexpr JsonText kGeoTypes[] = {text("geo-point")};
constexpr JsonText kGeoFilters[] = {text("within"), text("near"), text("inside")};

// The array order is the order of the "forms" in the document. A new entry here is written out
// without any change to the writer.
const Form kForms[] = {
    {"key", kKeyTypes, kKeyFilters,
     "ranges: clustering (values of nearby rows close together \u2014 insert order, defrag sort); = / in on "
     "scattered values: how many distinct values a page holds (value filter, built at the column's first such "
     "filter)"},
    {"text", kTextTypes, kTextFilters,
     "clustering for like \"x%\" / like \"%x\"; = / in also on scattered values (value filter); for contains: how "
     "rare the needle's character pairs are per page (bigram filter)"},
    {"geo-point", kGeoTypes, kGeoFilters, "clustering: nearby rows close together in space"},
};

constexpr JsonText kNever[] = {text("negation: !=, not in, not [...]"), text("or across different columns"),
                               text("expressions over the column (upper(x) = ..., x * 2 > ...)"),
                               text("contains with a needle shorter than 2 folded bytes"),
                               text("bool / blob / vector / link columns (not indexable)")};

// A string literal picks this overload and an array of JsonText the other one, so calls look alike
// for single values and lists.
void member(JsonWriter& w, std::string_view key, std::string_view value) {
  json_write_key(w, key);
  json_write_string(w, value);
}

void member(JsonWriter& w, std::string_view key, std::span<const JsonText> values) {
  json_write_key(w, key);
  json_write_string_array(w, values);
}

}  // namespace

// Members come out in call order and each begin needs its matching end. "kinds" is an array
// although it holds a single object.
void write_index_kinds_json(JsonWriter& w) {
  json_begin_object(w);
  json_write_key(w, "kinds");
  json_begin_array(w);
  json_begin_object(w);
  member(w, "name", "pages");
  json_write_key(w, "default");
  json_write_bool(w, true);
  json_write_key(w, "forms");
  json_begin_array(w);
  for (const Form& form : kForms) {
    json_begin_object(w);
    member(w, "form", form.name);
    member(w, "types", form.types);
    member(w, "accelerates", form.accelerates);
    member(w, "benefit_depends_on", form.benefit);
    json_end_object(w);
  }
  json_end_array(w);
  member(w, "never_accelerates", kNever);
  member(w, "build_cost", "one pass over the table at its first filter");
  member(w, "write_cost", "small: a written page's summary is refreshed lazily on the next read");
  member(w, "storage", "memory; sidecar <db>.zeq-stats for a database over 4 GB (disposable)");
  json_end_object(w);
  json_end_array(w);
  json_end_object(w);
}

}  // namespace zeq
