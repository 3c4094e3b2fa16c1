/*
 * Checks the JSON text that serialize_voice_snapshot makes from several snapshots, and that
 * VoiceSnapshot's equality compares each field. The expected strings fix the key order: phase,
 * muted and agentSpeaking always, then error, caption and source only when they are set.
 */
#include "shell/voice_snapshot.h"

#include <gtest/gtest.h>

namespace orv::app::voice {
namespace {

TEST(VoiceSnapshotJson, KeysInOrderAndAbsentFieldsLeftOut) {
  VoiceSnapshot opening;
  opening.phase = VoicePhase::Opening;
  opening.source = VoiceSource::App;

  VoiceSnapshot errored;
  errored.phase = VoicePhase::Error;
  errored.error = "No microphone";
  errored.source = VoiceSource::WakeWord;

  VoiceSnapshot live;
  live.phase = VoicePhase::Live;
  live.agent_speaking = true;
  live.caption = Caption{Speaker::Agent, "Sure, one moment."};
  live.source = VoiceSource::Tray;

  VoiceSnapshot escaped;
  escaped.phase = VoicePhase::Connecting;
  escaped.muted = true;
  escaped.caption = Caption{Speaker::You, "say \"hi\" \\ \x01 \xC3\xA4"};

  const std::vector<std::pair<VoiceSnapshot, std::string>> rows = {
      {VoiceSnapshot{}, R"({"phase":"idle","muted":false,"agentSpeaking":false})"},
      {opening, R"({"phase":"opening","muted":false,"agentSpeaking":false,"source":"app"})"},
      {errored, R"({"phase":"error","muted":false,"agentSpeaking":false,"error":"No microphone","source":"wake-word"})"},
      {live,
       R"({"phase":"live","muted":false,"agentSpeaking":true,"caption":{"speaker":"agent","text":"Sure, one moment."},"source":"tray"})"},
      {escaped,
       "{\"phase\":\"connecting\",\"muted\":true,\"agentSpeaking\":false,\"caption\":{\"speaker\":\"you\",\"text\":"
       "\"say \\\"hi\\\" \\\\ \\u0001 \xC3\xA4\"}}"},
  };
  for (const auto& [snapshot, json] : rows) EXPECT_EQ(serialize_voice_snapshot(snapshot), json);
}

TEST(VoiceSnapshotJson, EqualityLooksAtEveryField) {
  VoiceSnapshot a;
  a.caption = Caption{Speaker::Agent, "x"};
  VoiceSnapshot b = a;
  EXPECT_EQ(a, b);
  // Each change from an equal copy touches one thing: the caption's speaker, then the source, then
  // whether a caption is present at all.
  b.caption->speaker = Speaker::You;
  EXPECT_NE(a, b);
  b = a;
  b.source = VoiceSource::App;
  EXPECT_NE(a, b);
  b = a;
  b.caption.reset();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orv::app::voice
