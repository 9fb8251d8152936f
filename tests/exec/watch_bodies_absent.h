// The watch statements' bodies live in a layer above this one and reach a
// handle only through the services record that the session layer fills, so
// the handles these tests open below it answer without them already; the
// guard marks the tests that rely on that.
#pragma once

namespace zeq::exectest {

struct [[maybe_unused]] WatchBodiesAbsent {
  WatchBodiesAbsent() = default;
  WatchBodiesAbsent(const WatchBodiesAbsent&) = delete;
  WatchBodiesAbsent& operator=(const WatchBodiesAbsent&) = delete;
};

}  // namespace zeq::exectest
