// The engine's schema provider over a Schema record, for tests that resolve
// query text against a real database without a handle: tables, columns and
// links as the statement road sees them. No views. The provider points at
// the schema and must not outlive it.
#pragma once

#include "exec/dsl_schema_provider.h"
#include "lang/resolve/schema_provider.h"
#include "schema/schema.h"

namespace zeq::test {

class SchemaRecordProvider {
 public:
  explicit SchemaRecordProvider(const Schema* schema) : p_(make_schema_provider(*schema)) {}
  SchemaRecordProvider(const SchemaRecordProvider&) = delete;
  SchemaRecordProvider& operator=(const SchemaRecordProvider&) = delete;

  const SchemaProvider* provider() const { return &p_; }

 private:
  SchemaProvider p_;
};

}  // namespace zeq::test
