/*
 * Drives Engine::Handle with serialized envelopes and control frames and checks the replies it
 * queues per peer. The fixture builds an engine with the bundled forms and a 4096-byte message
 * limit. Helpers serialize Kobj envelopes, send Control commands after kControlFrame, and parse
 * reply bodies. The tests cover storing objects, refusals that leave the scene unchanged, STOP
 * holds and RELEASE, command envelopes, load and save, refusal of nested unknown fields, strict
 * control bodies, LIFETIME idle limits, and numbered or cancelled requests tagged with the
 * engine's incarnation.
 */
#include "engine.h"

#include <gtest/gtest.h>

#include "kovix/proto/engine.pb.h"

namespace kovix_engine {
namespace {

std::string Bytes(const kovix::Kobj& k) { return k.SerializeAsString(); }

// EXPECT rather than ASSERT: a body that does not parse records a failure and yields an empty
// Reply.
kovix::Reply ReplyOf(const Outgoing& out) {
  kovix::Reply r;
  EXPECT_TRUE(r.ParseFromString(out.body));
  return r;
}

kovix::Kobj Text(uint64_t id, const std::string& s) {
  kovix::Kobj k;
  k.set_id(id);
  k.set_type("Text");
  k.set_name("Text_" + std::to_string(id));
  k.mutable_text()->set_str_text(s);
  return k;
}

// A control request is two frames, kControlFrame and then the Control body, sent here from peer
// "tool".
std::vector<Outgoing> Ask(Engine& engine, kovix::Control::Command c) {
  kovix::Control control;
  control.set_command(c);
  std::string bytes = control.SerializeAsString();
  return engine.Handle("tool", {kControlFrame, bytes});
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine_(Opts()) {}
  static Options Opts() {
    Options o;
    o.resources = KOVIX_FORMS_DIR;
    // This limit is what makes the 5000-character text below too large, while normal test
    // envelopes fit.
    o.max_message_bytes = 4096;
    return o;
  }
  std::vector<Outgoing> Send(const kovix::Kobj& k, const std::string& peer = "a") {
    std::string bytes = Bytes(k);
    return engine_.Handle(peer, {bytes});
  }
  Engine engine_;
};

TEST_F(EngineTest, PlainSendsAreStoredAndAnsweredWithNothing) {
  auto out = Send(Text(1, "hi"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].peer, "a");
  // An unnumbered plain send still gets one outgoing message, but its body is empty.
  EXPECT_TRUE(out[0].body.empty());
  ASSERT_NE(engine_.scene().Find(1), nullptr);
}

TEST_F(EngineTest, BadInputGetsAnErrorAndTheSceneStays) {
  Send(Text(1, "hi"));
  kovix::Kobj untyped;
  untyped.set_id(3);
  std::string unknown = Bytes(Text(2, "x")) + std::string("\xf8\x07\x01", 3);  // field 127
  std::string garbage("\xff\xff\xff", 3), untyped_bytes = Bytes(untyped);
  std::string oversized = Bytes(Text(2, std::string(5000, 'x')));
  std::string control_garbage("\xff", 1);
  // Each request alone must yield exactly one error reply.
  const std::vector<std::vector<std::string_view>> requests = {
      {garbage},
      {untyped_bytes},
      {unknown},
      {oversized},
      {"a", "b", "c"},
      {"kovix.Other", "x"},
      {kControlFrame, control_garbage},
  };
  for (const auto& frames : requests) {
    auto out = engine_.Handle("a", frames);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(ReplyOf(out[0]).error().empty()) << frames[0].substr(0, 20);
  }
  // No request stored anything, and object 1 kept its text.
  EXPECT_EQ(engine_.scene().size(), 1u);
  EXPECT_EQ(engine_.scene().Find(1)->text().str_text(), "hi");
}

TEST_F(EngineTest, StopIsHeldUntilReleased) {
  kovix::Kobj stop = Text(1, "held");
  stop.set_opcode(kovix::STOP);
  auto out = Send(stop);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(ReplyOf(out[0]).held());
  EXPECT_EQ(engine_.held(), 1u);
  EXPECT_EQ(engine_.scene().Find(1)->text().str_text(), "held");  // applied at once

  // Other clients are served meanwhile; RELEASE answers the held one too.
  out = Ask(engine_, kovix::Control::RELEASE);
  // Two answers: the tool's reply first, then the held peer's answer.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].peer, "tool");
  EXPECT_EQ(ReplyOf(out[0]).released(), 1u);
  EXPECT_EQ(out[1].peer, "a");
  EXPECT_FALSE(ReplyOf(out[1]).held());
  EXPECT_EQ(engine_.held(), 0u);
}

// With auto_release, a STOP gets the plain empty answer and nothing is held.
TEST(EngineAutoRelease, AnswersStopAtOnce) {
  Options o;
  o.auto_release = true;
  Engine engine(o);
  kovix::Kobj stop = Text(1, "x");
  stop.set_opcode(kovix::STOP);
  std::string bytes = Bytes(stop);
  auto out = engine.Handle("a", {bytes});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].body.empty());
  EXPECT_EQ(engine.held(), 0u);
}

TEST_F(EngineTest, CommandsAreNotStoredAsObjects) {
  Send(Text(1, "hi"));
  kovix::Kobj form;
  form.set_id(2);
  form.set_type("Form");
  form.mutable_form()->set_type("Text");
  kovix::Reply answer = ReplyOf(Send(form)[0]);
  // The query type "Text" finds object 1; FillForm puts the type first and then the name.
  EXPECT_EQ(answer.kobj().form().words(1), "Text_1");

  kovix::Kobj wipe;
  wipe.set_id(3);
  wipe.set_type("WipeScene");
  wipe.mutable_wipescene();  // clear false: nothing happens
  Send(wipe);
  EXPECT_EQ(engine_.scene().size(), 1u);
  wipe.mutable_wipescene()->set_clear(true);
  Send(wipe);
  // clear true empties the scene; the WipeScene envelope itself was never stored.
  EXPECT_EQ(engine_.scene().size(), 0u);
}

TEST_F(EngineTest, RemoveDeletes) {
  Send(Text(1, "hi"));
  kovix::Kobj rm;
  rm.set_id(1);
  rm.set_type("Text");
  rm.set_opcode(kovix::REMOVE);
  Send(rm);
  EXPECT_EQ(engine_.scene().size(), 0u);
}

TEST_F(EngineTest, ShutViewAnswersReleasesAndCloses) {
  kovix::Kobj stop = Text(1, "x");
  stop.set_opcode(kovix::STOP);
  Send(stop, "held");
  kovix::Kobj shut;
  shut.set_id(2);
  shut.set_type("ShutView");
  shut.mutable_shutview();
  Send(shut);
  // close false leaves the engine open.
  EXPECT_FALSE(engine_.closing());
  shut.mutable_shutview()->set_close(true);
  auto out = Send(shut);
  EXPECT_TRUE(engine_.closing());
  // The sender is answered first, then the held peer is released.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].peer, "a");
  EXPECT_EQ(out[1].peer, "held");
}

TEST_F(EngineTest, BundledFormsLoadByRelativePath) {
  kovix::Kobj panel;
  panel.set_id(50);
  panel.set_type("Panel");
  panel.set_name("radio_panel");
  Send(panel);

  kovix::Kobj load;
  load.set_id(60);
  load.set_type("Load");
  load.set_name("Load_1");
  // A relative path, resolved against the bundled resources.
  load.add_filepath("forms/components/xai_radio_buttons.kvx");
  load.mutable_panel_id()->set_value(50);
  kovix::Reply reply = ReplyOf(Send(load)[0]);
  ASSERT_TRUE(reply.error().empty()) << reply.error();
  EXPECT_EQ(reply.kobj().id(), 60u);
  // The reply lists three envelopes; the first landed in panel 50 because its panel was given in
  // the request and not found in the file.
  ASSERT_EQ(reply.kobj().debug().debug_array_size(), 3);
  kovix::Kobj first;
  ASSERT_TRUE(first.ParseFromString(reply.kobj().debug().debug_array(0)));
  EXPECT_EQ(first.panel_id().value(), 50u);
  EXPECT_EQ(engine_.scene().size(), 4u);

  load.clear_filepath();
  load.add_filepath("forms/components/panel/animate_border.kvx");
  Send(load);
  // The second file adds one object and the third takes one away.
  EXPECT_EQ(engine_.scene().size(), 5u);
  load.clear_filepath();
  load.add_filepath("forms/components/panel/stop_animate_border.kvx");
  Send(load);
  EXPECT_EQ(engine_.scene().size(), 4u);

  load.clear_filepath();
  load.add_filepath("forms/components/absent.kvx");
  // A missing file gives an error reply, not an exception.
  EXPECT_FALSE(ReplyOf(Send(load)[0]).error().empty());
}

TEST_F(EngineTest, DumpShowsTheScene) {
  Send(Text(7, "shown"));
  auto out = Ask(engine_, kovix::Control::DUMP);
  std::string dump = ReplyOf(out[0]).dump();
  EXPECT_NE(dump.find("\"str_text\":\"shown\""), std::string::npos) << dump;
  EXPECT_TRUE(ReplyOf(Ask(engine_, kovix::Control::PING)[0]).alive());
}

// Bytes of a Text envelope with `inner` spliced in as field `field` of the message at the end of the
// path of field numbers `path` (each a length-delimited field of the one before).
std::string WithNested(const std::vector<int>& path, const std::string& inner) {
  auto varint = [](uint32_t v) {
    std::string out;
    // 7 bits per byte, low bits first, with the high bit set on every byte except the last; for
    // example 300 becomes 0xac 0x02.
    for (; v > 0x7f; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    return out + static_cast<char>(v);
  };
  std::string bytes = inner;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // Wraps from the innermost field out: tag (field << 3 | 2, length-delimited), then length,
    // then content. The result is appended to a valid Text envelope, so only the nested field is
    // wrong.
    bytes = varint(static_cast<uint32_t>(*it) << 3 | 2) + varint(static_cast<uint32_t>(bytes.size())) + bytes;
  }
  return Bytes(Text(1, "x")) + bytes;
}

// Fields the engine could not write back, anywhere below the top level.
class NestedFieldTest : public EngineTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NestedFieldTest, IsRefusedAndDumpKeepsWorking) {
  Send(Text(1, "kept"));
  auto out = engine_.Handle("a", {GetParam()});
  EXPECT_FALSE(ReplyOf(out[0]).error().empty());
  EXPECT_EQ(engine_.scene().Find(1)->text().str_text(), "kept");
  kovix::Reply dump = ReplyOf(Ask(engine_, kovix::Control::DUMP)[0]);
  // DUMP must still work, so nothing unprintable reached the scene.
  EXPECT_TRUE(dump.error().empty()) << dump.error();
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, NestedFieldTest,
    ::testing::Values(
        // panel_id (8) whose value (1) arrives length-delimited
        WithNested({8}, std::string("\x0a\x01\x05", 3)),
        // an unknown field 99 in the text payload
        WithNested({Text(1, "").GetDescriptor()->FindFieldByName("text")->number()},
                   std::string("\x98\x06\x01", 3)),
        // a transformation entry whose Vec4 value carries field 9
        WithNested({5, 2}, std::string("\x48\x01", 2)),
        // three levels down: a form's subform with an unknown field
        WithNested({Text(1, "").GetDescriptor()->FindFieldByName("form")->number(),
                    kovix::Form::descriptor()->FindFieldByName("subforms")->number()},
                   std::string("\xf8\x07\x01", 3)),
        // map entries, which protobuf's parser reads without keeping what it does not know:
        // a transformation entry with a field 3 beside its key
        WithNested({5}, std::string("\x0a\x01k\x18\x01", 5)),
        // a transformation entry whose key arrives as a number
        WithNested({5}, std::string("\x08\x01", 2)),
        // an old chart's label entry (payload 24, map 15) with an unknown field 15
        WithNested({24, 15}, std::string("\x0a\x01" "a" "\x10\x01\x78\x01", 7)),
        // a pie's label entry (payload 15, map 1) whose float value arrives as a varint
        WithNested({15, 1}, std::string("\x0a\x01" "a" "\x10\x01", 5))));

// Control bodies that parse but are no command as the client sends it.
class ControlBodyTest : public EngineTest, public ::testing::WithParamInterface<std::string> {};

// Each body must give one error reply, with neither the alive flag nor a dump.
TEST_P(ControlBodyTest, IsRefused) {
  std::string body = GetParam();
  auto out = engine_.Handle("tool", {kControlFrame, body});
  ASSERT_EQ(out.size(), 1u);
  kovix::Reply reply = ReplyOf(out[0]);
  EXPECT_FALSE(reply.error().empty());
  EXPECT_FALSE(reply.alive());
  EXPECT_TRUE(reply.dump().empty());
}

INSTANTIATE_TEST_SUITE_P(Bodies, ControlBodyTest,
                         ::testing::Values(std::string("\x08\x00", 2),          // PING spelt out
                                           std::string("\x08\x01\x08\x01", 4),  // DUMP twice
                                           std::string("\x08\x81\x00", 3),      // DUMP, padded varint
                                           std::string("\x10\x01", 2),          // an unknown field
                                           std::string("\x08\x01\x1a\x00", 4),  // DUMP and an unknown field
                                           std::string("\x08\x07", 2),          // no such command
                                           // LIFETIME with idle_exit -1, NaN, +inf
                                           std::string("\x08\x03\x11\x00\x00\x00\x00\x00\x00\xf0\xbf", 11),
                                           std::string("\x08\x03\x11\x00\x00\x00\x00\x00\x00\xf8\x7f", 11),
                                           std::string("\x08\x03\x11\x00\x00\x00\x00\x00\x00\xf0\x7f", 11),
                                           std::string("\x08\x03\x18\x00", 4),   // keep false spelt out
                                           std::string("\x08\x03\x18\x02", 4),   // keep as 2
                                           std::string("\x18\x01", 2),          // PING with keep
                                           std::string("\x08\x01\x11\x00\x00\x00\x00\x00\x00\x24\x40", 11)));  // DUMP with idle_exit

TEST_F(EngineTest, KnownCommandsAreAnswered) {
  // An empty body is answered as alive, whereas the spelt-out command in ControlBodyTest is
  // refused.
  EXPECT_TRUE(ReplyOf(engine_.Handle("tool", {kControlFrame, ""})[0]).alive());
  EXPECT_FALSE(ReplyOf(engine_.Handle("tool", {kControlFrame, std::string("\x08\x01", 2)})[0]).dump().empty());
  for (const char* body : {"\x08\x03", "\x08\x03\x18\x01"}) {  // LIFETIME, LIFETIME keep
    kovix::Reply reply = ReplyOf(engine_.Handle("tool", {kControlFrame, body})[0]);
    EXPECT_TRUE(reply.error().empty()) << reply.error();
  }
}

// The idle limit after each LIFETIME request (negative: none), for an engine started with `initial`.
std::vector<double> LimitsAfter(double initial, const std::vector<std::pair<bool, double>>& asked) {
  // Runs a fresh engine with the given start limit and records idle_exit() after each request.
  Options o;
  o.idle_exit = initial;
  Engine engine(o);
  std::vector<double> limits;
  for (const auto& [keep, idle_exit] : asked) {
    kovix::Control control;
    control.set_command(kovix::Control::LIFETIME);
    control.set_keep(keep);
    control.set_idle_exit(idle_exit);
    std::string bytes = control.SerializeAsString();
    EXPECT_TRUE(ReplyOf(engine.Handle("a", {kControlFrame, bytes})[0]).error().empty());
    limits.push_back(engine.idle_exit());
  }
  return limits;
}

TEST(EngineLifetime, TheLongestAskedWinsAndNoLimitWinsAll) {
  // From 10: 2 is shorter and 10 stays; 30 is longer and wins; 0 changes nothing; keep removes the
  // limit (-1); after that, 60 cannot bring one back.
  EXPECT_EQ(LimitsAfter(10, {{false, 2}, {false, 30}, {false, 0}, {true, 0}, {false, 60}}),
            (std::vector<double>{10, 30, 30, -1, -1}));
  // An engine started without a limit keeps none.
  EXPECT_EQ(LimitsAfter(-1, {{false, 5}}), (std::vector<double>{-1}));  // started without a limit
}

TEST_F(EngineTest, LoadOfAFileLargerThanTheMessageLimitIsRefused) {
  char tmpl[] = "/tmp/kovix-engine-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  Send(Text(1, std::string(1000, 'x')));
  // Each send fits under 4096 bytes, but nine texts of about 1000 characters make a snapshot
  // larger than the limit.
  for (uint64_t id = 2; id < 10; ++id) Send(Text(id, std::string(1000, 'x')));
  kovix::Kobj save;
  save.set_id(20);
  save.set_type("Save");
  save.add_filepath(dir + "/big.kvx");
  // Saving is not bound by the message limit.
  ASSERT_TRUE(ReplyOf(Send(save)[0]).error().empty());
  kovix::Kobj load = save;
  load.set_type("Load");
  std::string error = ReplyOf(Send(load)[0]).error();
  // Loading the same file is refused before it is read.
  EXPECT_NE(error.find("larger than the engine's limit"), std::string::npos) << error;
}

// Numbered requests: every answer names its request, a cut request is answered as cancelled.
class NumberedTest : public EngineTest {
 protected:
  std::vector<Outgoing> Numbered(uint64_t number, std::vector<std::string> frames, const std::string& peer = "a") {
    // The number travels as its own frame ahead of the request's frames.
    frames.insert(frames.begin(), TaggedFrame(kRequestTag, number));
    std::vector<std::string_view> views(frames.begin(), frames.end());
    return engine_.Handle(peer, views);
  }
  void ExpectNumbered(const Outgoing& out, uint64_t number) {
    kovix::Reply reply = ReplyOf(out);
    EXPECT_EQ(reply.number(), number);
    EXPECT_EQ(reply.incarnation(), engine_.incarnation());
  }
};

TEST_F(NumberedTest, EveryAnswerCarriesItsNumberAndTheIncarnation) {
  EXPECT_NE(engine_.incarnation(), 0u);
  // Two engines started with the same options still get different incarnations.
  EXPECT_NE(engine_.incarnation(), Engine(Opts()).incarnation());  // drawn anew at each start
  auto plain = Numbered(7, {Bytes(Text(1, "x"))});
  ASSERT_EQ(plain.size(), 1u);
  ExpectNumbered(plain[0], 7);
  EXPECT_EQ(plain[0].body.size(), 18u);  // nothing but the two fields
  auto refused = Numbered(8, {std::string("\xff\xff", 2)});
  ExpectNumbered(refused[0], 8);
  EXPECT_FALSE(ReplyOf(refused[0]).error().empty());
  // A number above 32 bits must come back intact.
  auto ping = Numbered(1ull << 40, {kControlFrame, ""});
  ExpectNumbered(ping[0], 1ull << 40);
  EXPECT_TRUE(ReplyOf(ping[0]).alive());
  EXPECT_EQ(ReplyOf(ping[0]).max_message_bytes(), 4096u);
  auto extra = Numbered(9, {"a", "b", "c"});
  ExpectNumbered(extra[0], 9);
  // The number frame is not counted, so the error reports the request's own three frames.
  EXPECT_NE(ReplyOf(extra[0]).error().find("malformed request: 3 frames"), std::string::npos);
}

TEST_F(NumberedTest, ASmallEnvelopeMayShareTheFrameOfItsNumber) {
  // The number and the envelope are joined in one frame.
  std::string frame = TaggedFrame(kRequestTag, 11) + Bytes(Text(3, "one frame"));
  auto out = engine_.Handle("a", {frame});
  ASSERT_EQ(out.size(), 1u);
  ExpectNumbered(out[0], 11);
  EXPECT_TRUE(ReplyOf(out[0]).error().empty());
  EXPECT_EQ(engine_.scene().Find(3)->text().str_text(), "one frame");
}

TEST_F(NumberedTest, TheNumberFrameDoesNotCountAgainstTheLimit) {
  kovix::Kobj text = Text(1, "");
  // Grows the text until the envelope is exactly at the limit; the ASSERT checks that it did not
  // overshoot.
  for (size_t n = 4000; Bytes(text).size() < 4096; ++n) text.mutable_text()->set_str_text(std::string(n, 'x'));
  ASSERT_EQ(Bytes(text).size(), 4096u);
  EXPECT_TRUE(ReplyOf(Numbered(1, {Bytes(text)})[0]).error().empty());
  std::string frame = TaggedFrame(kRequestTag, 2) + Bytes(text);
  // Accepted both with a separate number frame and with a shared one, so the number's bytes never
  // count.
  EXPECT_TRUE(ReplyOf(engine_.Handle("a", {frame})[0]).error().empty());
}

TEST_F(NumberedTest, ACancelledRequestIsAnsweredAndNotApplied) {
  // Cut short after its number frame, or after its control frame; or cancelled before anything went out.
  for (const auto& frames : std::vector<std::vector<std::string>>{
           {TaggedFrame(kCancelTag, 3)}, {kControlFrame, TaggedFrame(kCancelTag, 3)}}) {
    auto out = Numbered(3, frames);
    ASSERT_EQ(out.size(), 1u);
    ExpectNumbered(out[0], 3);
    // A cancelled request gets the same bare numbered reply as a plain send.
    EXPECT_EQ(out[0].body.size(), 18u);
  }
  std::string cancel = TaggedFrame(kCancelTag, 4);
  // A cancel frame with no request before it is still answered under its number.
  auto alone = engine_.Handle("a", {cancel});
  ASSERT_EQ(alone.size(), 1u);
  ExpectNumbered(alone[0], 4);
  EXPECT_EQ(engine_.scene().size(), 0u);
}

TEST_F(NumberedTest, AHeldSendIsNumberedWhenHeldAndWhenReleased) {
  kovix::Kobj stop = Text(1, "held");
  stop.set_opcode(kovix::STOP);
  auto out = Numbered(5, {Bytes(stop)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(ReplyOf(out[0]).held());
  ExpectNumbered(out[0], 5);
  out = Numbered(6, {kControlFrame, std::string("\x08\x02", 2)}, "tool");  // RELEASE
  ASSERT_EQ(out.size(), 2u);
  ExpectNumbered(out[0], 6);
  EXPECT_EQ(out[1].peer, "a");
  // The released answer carries the held request's own number, not RELEASE's.
  ExpectNumbered(out[1], 5);
  EXPECT_FALSE(ReplyOf(out[1]).held());
}

TEST_F(NumberedTest, UnnumberedRequestsAreAnsweredAsBefore) {
  EXPECT_TRUE(Send(Text(1, "x"))[0].body.empty());
  // Without a number frame, replies carry number 0.
  EXPECT_EQ(ReplyOf(Ask(engine_, kovix::Control::PING)[0]).number(), 0u);
}

}  // namespace
}  // namespace kovix_engine
