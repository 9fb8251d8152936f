// The per-thread scratch blocks (text rings, join buffers, link texts, diff
// headers, into names) as a host meets them: a thread whose first use of a
// block is refused gets 40002 from each call that needs one, never a crash,
// and the same thread works once blocks can be made again. The blocks of an
// exited thread are freed (the leak check of the sanitizer build sees them).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../storage/file_test_support.h"
#include "core/thread_scratch.h"
#include "zeq.h"

namespace zeq {
namespace {

struct ScratchDb {
  filetest::ScratchDir dir;
  std::string path = dir.file("scratch.zeq");
  ZeqDb* db = nullptr;
  ScratchDb() {
    db = zeq_create(path.c_str());
    EXPECT_NE(db, nullptr);
    for (const char* s :
         {"table/create tag [id: number label: text]", "table/create person [who: text tl_link: link tag]",
          "table/create dc [diff_cols: text v: number]", "insert tag [[id: 1 label: \"Red\"]]",
          "insert person [[who: \"ann\" tl_link: 1] [who: \"bob\"]]"}) {
      EXPECT_GE(zeq_dsl_exec(db, s, -1), 0) << s << ": " << zeq_last_error_message(db);
    }
  }
  ~ScratchDb() { zeq_close(db); }
};

enum class Call { ascii, json, validate, cursor };

struct Case {
  const char* needs;
  Call call;
  const char* text;
  int64_t works;  // the result once the blocks can be made
};

int64_t run(ZeqDb* db, const Case& c, std::string* text) {
  char buffer[4096];
  buffer[0] = '\0';
  int64_t r = 0;
  switch (c.call) {
    case Call::ascii: r = zeq_dsl_query_ascii(db, c.text, -1, buffer, sizeof(buffer)); break;
    case Call::json: r = zeq_dsl_query_json(db, c.text, -1, 0, 0, buffer, sizeof(buffer)); break;
    case Call::validate: r = zeq_dsl_validate(db, c.text, -1, buffer, sizeof(buffer)); break;
    case Call::cursor: {
      ZeqResult* result = zeq_dsl_open(db, c.text, -1);
      if (result == nullptr) return -1;
      int32_t step = 0;
      while ((step = zeq_result_next(result)) == 1) ++r;
      if (step < 0) r = step;
      zeq_result_close(result);
      break;
    }
  }
  *text = buffer;
  return r;
}

TEST(ThreadScratch, RefusedBlocksGiveOutOfMemory) {
  ScratchDb d;
  const Case cases[] = {
      {"function ring", Call::ascii, "from person show [u: upper(who)]", 2},
      {"function ring", Call::ascii, "from person show [r: replace(who, \"n\", \"N\")]", 2},
      {"join buffers", Call::ascii, "from person show [j: join [who \"!\"]]", 2},
      {"link texts", Call::cursor, "from person", 2},
      {"diff headers", Call::json, "from person show [who]", -1},
      {"into names", Call::validate, "into fresh diff dc dc [diff_cols]", -11304},
  };
  std::thread worker([&] {
    thread_scratch_refuse_for_test(true);
    for (const Case& c : cases) {
      std::string text;
      EXPECT_EQ(run(d.db, c, &text), -40002) << c.needs << ": " << c.text << "\n" << text;
    }
    thread_scratch_refuse_for_test(false);
    for (const Case& c : cases) {
      std::string text;
      const int64_t r = run(d.db, c, &text);
      if (c.works == -1) {
        EXPECT_GT(r, 0) << c.needs << ": " << c.text << "\n" << text;
      } else {
        EXPECT_EQ(r, c.works) << c.needs << ": " << c.text << "\n" << text;
      }
    }
    std::string text;
    EXPECT_EQ(run(d.db, cases[0], &text), 2);
    EXPECT_NE(text.find("ANN"), std::string::npos) << text;
  });
  worker.join();
  thread_scratch_refuse_for_test(false);
}

}  // namespace
}  // namespace zeq
