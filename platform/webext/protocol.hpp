// The command bridge's protocol between the web process extension and the UI process, in one
// place for both sides. Header-only: the extension writes calls and reads replies and events,
// the UI process the other way round.
//
// Three user messages:
// - invoke_message, page to view: one byte array holding the command's name, the calling
//   document's address and its origin, each as its byte count (four bytes, least significant
//   first) and its bytes, then the arguments' JSON text to the end. One array for the whole
//   call spares GVariant a tuple to build, serialise and take apart again on every call.
// - reply_message, the reply to an invoke: reply_format, (ok, the reply's JSON text).
// - event_message, view to page: event_format, (the event's name as bytes, so that a NUL in it
//   does not cut it short, and the payload's JSON text).
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace loom_webext {

inline constexpr const char* invoke_message = "loom.invoke";
inline constexpr const char* reply_message = "loom.reply";
inline constexpr const char* event_message = "loom.event";
inline constexpr const char* reply_format = "(bs)";
inline constexpr const char* event_format = "(ays)";

// Both ends take the buffers of large calls (the message, the arguments read from it or
// written into it) from the heap and keep them mapped between calls, instead of having each
// one mapped and unmapped again.
inline void keep_large_buffers_mapped() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

struct CallHead {
  std::string_view name, address, origin;

  std::size_t size() const { return 12 + name.size() + address.size() + origin.size(); }

  // Writes the head to `out`, which has room for size() bytes; gives where the arguments go.
  char* write(char* out) const {
    for (const std::string_view part : {name, address, origin}) {
      const auto count = static_cast<std::uint32_t>(part.size());
      for (int k = 0; k < 4; ++k) *out++ = static_cast<char>(count >> (8 * k));
      std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
    return out;
  }
};

struct CallMessage {
  CallHead head;
  std::string_view arguments;
};

// The parts of a message, viewing its bytes; nothing when a count runs past the end.
inline std::optional<CallMessage> read_call_message(std::string_view bytes) {
  CallMessage message;
  for (std::string_view* part : {&message.head.name, &message.head.address, &message.head.origin}) {
    if (bytes.size() < 4) return std::nullopt;
    std::uint32_t count = 0;
    for (int k = 0; k < 4; ++k) count |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
    bytes.remove_prefix(4);
    if (count > bytes.size()) return std::nullopt;
    *part = bytes.substr(0, count);
    bytes.remove_prefix(count);
  }
  message.arguments = bytes;
  return message;
}

}  // namespace loom_webext
