// A SchemaProvider over the engine's Schema record, for tests that resolve
// query text against a real database: tables and columns by folded name,
// column classes from the storage type codes, links through junction tables.
// No views. The provider points at the schema and must not outlive it.
#pragma once

#include <cstring>
#include <string>

#include "core/text_fold.h"
#include "lang/resolve/schema_provider.h"
#include "schema/schema.h"

namespace zeq::test {

class SchemaRecordProvider {
 public:
  explicit SchemaRecordProvider(const Schema* schema) : schema_(schema) {
    std::memset(&p_, 0, sizeof(p_));
    p_.user = this;
    p_.table_id_by_name = [](void* u, const char* n, size_t l, uint16_t* t) {
      const TableRecord* r = self(u)->table_named(n, l);
      if (r == nullptr) return false;
      *t = r->id;
      return true;
    };
    p_.column_index_by_name = [](void* u, uint16_t t, const char* n, size_t l, int16_t* c) {
      const TableRecord* r = self(u)->table(t);
      const std::string name(n, l);
      for (uint16_t i = 0; r != nullptr && i < r->column_count; ++i) {
        if (name_equal(r->columns[i].name, name.c_str())) {
          *c = static_cast<int16_t>(i);
          return true;
        }
      }
      return false;
    };
    p_.column_class = [](void* u, uint16_t t, uint16_t c) {
      const TableRecord* r = self(u)->table(t);
      if (r == nullptr || c >= r->column_count) return ColumnClass::none;
      return class_of(r->columns[c].type);
    };
    p_.column_count = [](void* u, uint16_t t) {
      const TableRecord* r = self(u)->table(t);
      return static_cast<uint16_t>(r != nullptr ? r->column_count : 0);
    };
    p_.link_by_name = [](void* u, uint16_t t, const char* n, size_t l, LinkRef* link) {
      const TableRecord* r = self(u)->table(t);
      const std::string name(n, l);
      for (uint16_t i = 0; r != nullptr && i < r->column_count; ++i) {
        if (r->columns[i].type == 0 && name_equal(r->columns[i].name, name.c_str())) {
          link->target_table = static_cast<int16_t>(r->columns[i].link_target);
          link->via_junction = 1;
          link->link_column = i;
          link->junction_table = self(u)->junction_of(t, i);
          return true;
        }
      }
      return false;
    };
    p_.link_target = [](void* u, uint16_t t, uint16_t c, uint16_t* target) {
      const TableRecord* r = self(u)->table(t);
      if (r == nullptr || c >= r->column_count || r->columns[c].type != 0) return false;
      *target = r->columns[c].link_target;
      return true;
    };
    p_.column_is_unique = [](void* u, uint16_t t, uint16_t c) {
      const TableRecord* r = self(u)->table(t);
      return r != nullptr && c < r->column_count && (r->columns[c].flags & 1) != 0;
    };
    p_.column_in_unique_group = [](void* u, uint16_t t, uint16_t c) {
      const TableRecord* r = self(u)->table(t);
      return r != nullptr && c < 64 && ((r->unique_group >> c) & 1) != 0;
    };
    p_.column_name = [](void* u, uint16_t t, uint16_t c) -> const char* {
      const TableRecord* r = self(u)->table(t);
      return r != nullptr && c < r->column_count ? r->columns[c].name : nullptr;
    };
    p_.table_name = [](void* u, uint16_t t) -> const char* {
      const TableRecord* r = self(u)->table(t);
      return r != nullptr ? r->name : nullptr;
    };
    p_.junction_exists = [](void* u, uint16_t t, uint16_t c) { return self(u)->junction_of(t, c) != 0; };
    p_.is_link_target = [](void* u, uint16_t t) {
      const Schema* s = self(u)->schema_;
      for (uint16_t i = 0; i < s->table_count; ++i) {
        for (uint16_t c = 0; c < s->tables[i].column_count; ++c) {
          if (s->tables[i].columns[c].type == 0 && s->tables[i].columns[c].link_target == t) return true;
        }
      }
      return false;
    };
    p_.table_count = [](void* u) { return self(u)->schema_->table_count; };
    p_.table_name_at = [](void* u, uint16_t position, char* buffer, size_t capacity, bool* junction) -> size_t {
      const Schema* s = self(u)->schema_;
      if (position >= s->table_count || capacity == 0) return 0;
      const TableRecord& r = s->tables[position];
      size_t n = strnlen(r.name, sizeof(r.name));
      if (n >= capacity) n = capacity - 1;
      std::memcpy(buffer, r.name, n);
      buffer[n] = '\0';
      *junction = r.kind == kTableKindJunction;
      return n;
    };
  }
  SchemaRecordProvider(const SchemaRecordProvider&) = delete;
  SchemaRecordProvider& operator=(const SchemaRecordProvider&) = delete;

  const SchemaProvider* provider() const { return &p_; }

  static ColumnClass class_of(uint8_t code) {
    switch (code) {
      case 0: return ColumnClass::link;
      case 1:
      case 2: return ColumnClass::number;
      case 3: return ColumnClass::boolean;
      case 4: return ColumnClass::text_tier1;
      case 5: return ColumnClass::text_tier2;
      case 6: return ColumnClass::text_tier3;
      case 7: return ColumnClass::text_tier4;
      case 8: return ColumnClass::date;
      case 9: return ColumnClass::time;
      case 10: return ColumnClass::datetime;
      case 11: return ColumnClass::datetime_ms;
      case 12: return ColumnClass::datetime_ns;
      case 13: return ColumnClass::geo_point;
      case 14: return ColumnClass::blob;
      default: return ColumnClass::vector;
    }
  }

 private:
  static SchemaRecordProvider* self(void* u) { return static_cast<SchemaRecordProvider*>(u); }
  const TableRecord* table(uint16_t id) const { return schema_table_by_id(*schema_, id); }
  const TableRecord* table_named(const char* n, size_t l) const {
    const std::string name(n, l);
    for (uint16_t i = 0; i < schema_->table_count; ++i) {
      if (name_equal(schema_->tables[i].name, name.c_str())) return &schema_->tables[i];
    }
    return nullptr;
  }
  uint16_t junction_of(uint16_t t, uint16_t c) const {
    for (uint16_t i = 0; i < schema_->table_count; ++i) {
      const TableRecord& r = schema_->tables[i];
      if (r.kind == kTableKindJunction && r.junction_owner == t && r.junction_column == c) return r.id;
    }
    return 0;
  }

  const Schema* schema_;
  SchemaProvider p_;
};

}  // namespace zeq::test
