// Command messages read with bounds: hostile shapes are refused with one sentence before a tree is
// built, and the byte list arrives as bytes.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "app/commands.h"
#include "shell/message.h"

namespace sw::shell {
namespace {

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

TEST(CommandMessage, RefusedShapes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string envelope = R"({"cmd":"extract_attachment_text","args":)";
  const Case cases[] = {
      {"not json", "The command message is not readable."},
      {R"({"args":{}})", "The command message is not readable."},
      {R"(["cmd"])", "The command message is not readable."},
      {R"({"cmd":"x","args":{}} trailing)", "The command message is not readable."},
      // 50,000 levels of brackets, inside and outside the arguments and in SQL values.
      {nested(50'000, '[', ']'), "The command message is nested more than 64 levels deep and was refused."},
      {envelope + nested(50'000, '[', ']') + "}",
       "The command message is nested more than 64 levels deep and was refused."},
      {R"({"cmd":"plugin:sql|execute","args":{"db":"sqlite:chat_history.db","query":"SELECT $1","values":)" +
           nested(50'000, '[', ']') + "}}",
       "The command message is nested more than 64 levels deep and was refused."},
      {R"({"cmd":"x","args":{"bytes":)" + nested(50'000, '[', ']') + "}}",
       "The command message is nested more than 64 levels deep and was refused."},
      {std::string(R"({"cmd":"x","args":{"a":)") + nested(63, '[', ']') + "}}",
       "The command message is nested more than 64 levels deep and was refused."},
      // Duplicate keys, at each level.
      {R"({"cmd":"get_app_version","cmd":"wipe","args":{}})",
       "The command message is not readable: duplicate field `cmd`."},
      {R"({"cmd":"chat_stream","args":{"request":{"requestId":"a","requestId":"b","messages":[]}}})",
       "invalid args `request` for command `chat_stream`: duplicate field `requestId`"},
      {R"({"cmd":"extract_attachment_text","args":{"filename":"a.txt","filename":"b.txt","bytes":[1]}})",
       "invalid args `filename` for command `extract_attachment_text`: duplicate field `filename`"},
      {R"({"cmd":"chat_stream","args":{"request":{"messages":[{"role":"user","role":"assistant"}]}}})",
       "invalid args `request` for command `chat_stream`: duplicate field `role`"},
  };
  for (const auto& c : cases) {
    auto m = read_command_message(c.text);
    ASSERT_FALSE(m) << c.text.substr(0, 80);
    EXPECT_EQ(m.error(), c.error) << c.text.substr(0, 80);
  }
  // Exactly at the depth cap: accepted.
  auto deepest = read_command_message(std::string(R"({"cmd":"x","args":{"a":)") + nested(62, '[', ']', "1") + "}}");
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(deepest->cmd, "x");
}

TEST(CommandMessage, SizeAndValueCountCaps) {
  std::string big(kMaxMessageBytes + 1, ' ');
  EXPECT_EQ(read_command_message(big).error(), "The command message is larger than 128 MiB and was refused.");
  // More values than the cap in a list that is not the byte list.
  std::string many = R"({"cmd":"x","args":{"samples":[)";
  many.reserve(2 * kMaxMessageValues + 64);
  for (std::size_t i = 0; i <= kMaxMessageValues; ++i) many += "0,";
  many += "0]}}";
  EXPECT_EQ(read_command_message(many).error(), "The command message holds more than 8388608 values and was refused.");
}

TEST(CommandMessage, EnvelopeAndArguments) {
  auto m = read_command_message(R"({"cmd":"plugin:sql|select","key":"k1","args":{"db":"d","values":[1,"two",null,2.5,[3]]}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->cmd, "plugin:sql|select");
  EXPECT_EQ(m->key, "k1");
  EXPECT_EQ(m->args, Json::parse(R"({"db":"d","values":[1,"two",null,2.5,[3]]})"));
  EXPECT_EQ(m->args.begin().key(), "db");  // key order kept
  auto bare = read_command_message(R"({"cmd":"get_app_version"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object());
  EXPECT_EQ(bare->key, "");
}

// The command that takes the byte list gets exactly what the front end sent, through the real
// decoder; lists that are not bytes keep the decoder's own error.
TEST(CommandMessage, ByteListDecodesIntoBytes) {
  auto decode = [](const std::string& list, Result<std::vector<std::uint8_t>>* out) {
    auto m = read_command_message(R"({"cmd":"extract_attachment_text","args":{"filename":"a.txt","bytes":)" + list + "}}");
    ASSERT_TRUE(m) << m.error();
    Call call(Invocation{m->cmd, std::move(m->args), Responder()}, nullptr, nullptr);
    *out = call.take_bytes("bytes");
  };
  Result<std::vector<std::uint8_t>> r = fail("");
  decode("[0,1,127,255]", &r);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{0, 1, 127, 255}));
  decode("[]", &r);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  const std::pair<std::string, std::string> bad[] = {
      {"[1,256]", "invalid value: integer `256`, expected u8"},
      {"[1,-1]", "invalid value: integer `-1`, expected u8"},
      {"[1,2.5]", "invalid type: floating point `2.5`, expected u8"},
      {"[1,\"x\"]", "invalid type: string \"x\", expected u8"},
      {"[1,[2]]", "invalid type: sequence, expected u8"},
      {"\"abc\"", "invalid type: string \"abc\", expected a sequence"},
  };
  for (const auto& [list, reason] : bad) {
    decode(list, &r);
    ASSERT_FALSE(r) << list;
    EXPECT_EQ(r.error(), "invalid args `bytes` for command `extract_attachment_text`: " + reason) << list;
  }
}

// A list one byte over the upload limit keeps limit + 1 bytes (so the command refuses it for its
// size) and never holds a tree of numbers: the reader's peak memory stays near the text's size.
TEST(CommandMessage, OversizedByteListIsCutWithoutATree) {
  const std::size_t n = kMaxMessageByteList + 4096;
  std::string text = R"({"cmd":"extract_attachment_text","args":{"filename":"big.txt","bytes":[)";
  text.reserve(text.size() + 4 * n + 8);
  for (std::size_t i = 0; i < n; ++i) {
    text += std::to_string(200 + i % 56);
    text += ',';
  }
  text.back() = ']';
  text += "}}";
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto m = read_command_message(text);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->args["bytes"].is_binary());
  EXPECT_EQ(m->args["bytes"].get_binary().size(), kMaxMessageByteList + 1);
  EXPECT_EQ(m->args["bytes"].get_binary()[56], 200);
  // A tree of 25 million numbers would take 400 MB or more; the bytes take 25 MiB.
  EXPECT_LT((after.ru_maxrss - before.ru_maxrss) * 1024, 128 << 20);
}

}  // namespace
}  // namespace sw::shell
