#pragma once
// The whisper.cpp parameters of one recognition, built in one place so that they can be
// checked field by field.
#include <cstddef>
#include <string>
#include <string_view>

#include <whisper.h>

namespace murrelix::transcribe {

// The initial prompt as whisper.cpp can take it. Its tokenizer splits the text with a
// backtracking std::regex that needs stack in proportion to the longest run of one character
// class, and matches every piece against the vocabulary in time cubic in its length; of the
// tokens it keeps only the last half of its text context. So a run of letters, digits, other
// characters or white space longer than prompt_max_run characters keeps only its last ones, and of
// a text longer than prompt_max_bytes only the end is kept (from a space on, so that the kept
// words tokenize as in the whole text). An ordinary prompt comes back unchanged.
inline constexpr std::size_t prompt_max_run = 64;
inline constexpr std::size_t prompt_max_bytes = 8192;
std::string whisper_prompt(std::string_view prompt);

struct RecognitionParams {
  whisper_context_params context;
  whisper_full_params full;
};

// For a recording of n_samples with the reported processor parallelism (0 = unknown). The
// language and prompt texts are borrowed: they must outlive the result.
RecognitionParams recognition_params(std::size_t n_samples, const std::string& language, const std::string& prompt,
                                     unsigned parallelism);

}  // namespace murrelix::transcribe
