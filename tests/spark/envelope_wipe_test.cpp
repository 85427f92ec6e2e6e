// The sealed request's payload leaves no copy of what it holds in memory it frees: every allocation
// of this test program is watched as it is freed, and none may still hold the hidden prompt, the
// conversation or an image's data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "spark/envelope.h"

namespace {

// Each block carries its size in front of it, so that what is freed is read exactly as far as it was
// asked for.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<bool> watching{false};
std::atomic<int> freed_with_secret{0};
const char* secret_marks[3] = {};

void* allocate(std::size_t n) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!base) throw std::bad_alloc();
  std::memcpy(base, &n, sizeof n);
  return base + kHeader;
}

void release(void* p) noexcept {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  if (watching.load()) {
    std::size_t n = 0;
    std::memcpy(&n, base, sizeof n);
    const std::string_view block(static_cast<const char*>(p), n);
    for (const char* mark : secret_marks)
      if (mark && block.find(mark) != std::string_view::npos) {
        freed_with_secret.fetch_add(1);
        break;
      }
  }
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace sw {
namespace {

TEST(ChatEnvelope, ThePayloadFreesNoCopyOfWhatItHolds) {
  // Marks long enough that no other data holds them by chance, in texts long enough to be on the heap.
  const std::string prompt = "hidden-prompt-mark " + std::string(300, 'p');
  const std::string question = "conversation-mark " + std::string(300, 'q');
  const std::string image = "aW1hZ2UtZGF0YS1tYXJr" + std::string(4000, 'A');
  secret_marks[0] = "hidden-prompt-mark";
  secret_marks[1] = "conversation-mark";
  secret_marks[2] = "aW1hZ2UtZGF0YS1tYXJr";
  const std::vector<std::pair<std::string, std::string>> messages = {{"user", question}, {"assistant", question}, {"user", question}};
  const std::vector<std::pair<std::string, std::string>> images = {{"image/png", image}, {"image/jpeg", image}};
  freed_with_secret = 0;
  watching = true;
  auto payload = build_spark_chat_payload(prompt, messages, images, 0.7f, 2048, ThinkingLevel::Low);
  watching = false;
  ASSERT_TRUE(payload);
  EXPECT_NE(payload->find("data:image/jpeg;base64,aW1hZ2UtZGF0YS1tYXJr"), std::string::npos);
  EXPECT_EQ(freed_with_secret.load(), 0) << "blocks freed while the payload was built still held its texts";
  secure_zero(*payload);
}

}  // namespace
}  // namespace sw
