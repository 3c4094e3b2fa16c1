// A scenario folder for the fake helper programs (tests/fixtures/fake_helper_common.h):
// sets FAKE_HELPER_SCENARIO for this test process (and so for every helper it starts),
// writes reply files and reads back the record of each run. Removes the folder at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orv/json.h"
#include "orv/temp.h"

namespace orv::test {

class FakeScenario {
 public:
  FakeScenario() {
    auto dir = unique_temp_path("orv-fake-");
    dir_ = dir.value();
    ::setenv("FAKE_HELPER_SCENARIO", dir_.c_str(), 1);
  }
  ~FakeScenario() {
    ::unsetenv("FAKE_HELPER_SCENARIO");
    remove_tree_quietly(dir_);
  }
  FakeScenario(const FakeScenario&) = delete;
  FakeScenario& operator=(const FakeScenario&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // One reply object, or an array of them (one per run, the last repeated).
  void reply(const std::string& key, const Json& reply) const { write("reply." + key + ".json", reply.dump()); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // Every recorded run, oldest first; with a key, only the runs of that key.
  std::vector<Json> runs(const std::string& key = "") const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "runs.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      if (key.empty() || j.value("key", "") == key) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace orv::test
