#include "logging/transcript.h"

#include <fmt/format.h>

namespace pelorn {
namespace {

// Room kept free for the line that says what was left out.
constexpr std::size_t noteRoom = 64;

struct transcriptState {
  bool Kept = false;
  std::size_t Limit = 0;
  std::string Text;
  std::size_t Dropped = 0;  // bytes of earlier lines left out
};

transcriptState state;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void keepTranscript(std::size_t limit) {
  state = transcriptState{true, limit < 2 * noteRoom ? 2 * noteRoom : limit, {}, 0};
  // Room for what is kept and one more text as long: adding never takes
  // memory from the heap, so that running out of it can still be reported.
  state.Text.reserve(2 * state.Limit);
}

void addToTranscript(std::string_view text) {
  if (!state.Kept) return;
  const std::size_t room = state.Limit - noteRoom;
  std::string& kept = state.Text;
  // A text far longer than the room costs no more than the room.
  if (text.size() > room) {
    state.Dropped += kept.size() + text.size() - room;
    kept.clear();
    std::size_t from = text.size() - room;
    while (from < text.size() && continuationByte(text[from])) ++from;
    state.Dropped += from - (text.size() - room);
    text.remove_prefix(from);
  }
  kept += text;
  if (kept.size() <= room) return;
  // Whole lines go first; a line longer than the room loses its start, at a
  // character's boundary.
  std::size_t cut = kept.size() - room;
  const std::size_t lineEnd = kept.find('\n', cut - 1);
  if (lineEnd != std::string::npos && lineEnd + 1 < kept.size()) {
    cut = lineEnd + 1;
  } else {
    while (cut < kept.size() && continuationByte(kept[cut])) ++cut;
  }
  state.Dropped += cut;
  kept.erase(0, cut);
}

std::string transcript() {
  if (state.Dropped == 0) return state.Text;
  return fmt::format("({} bytes of earlier lines left out)\n{}", state.Dropped, state.Text);
}

}  // namespace pelorn
