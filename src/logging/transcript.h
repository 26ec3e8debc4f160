#pragma once
// The run's lines as it printed them, both streams in order, kept for the
// ping that reports the run's end. Nothing is kept until keepTranscript.
#include <cstddef>
#include <string>
#include <string_view>

namespace pelorn {

// From now on, every text writeLines writes is kept too, without the
// journal's priorities, up to limit bytes (at least 128) in all.
void keepTranscript(std::size_t limit);

// Adds text to the transcript when one is kept (writeLines calls this).
void addToTranscript(std::string_view text);

// The lines kept. When they came to more than the limit, the earliest whole
// lines were dropped for the latest (the last, the fatal line, matters
// most), and a first line says how many bytes were left out; the text
// never exceeds the limit.
std::string transcript();

}  // namespace pelorn
