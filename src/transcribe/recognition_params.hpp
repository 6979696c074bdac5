#pragma once
// The whisper.cpp parameters of one recognition, built in one place so that they can be
// checked field by field.
#include <cstddef>
#include <string>

#include <whisper.h>

namespace murrelix::transcribe {

struct RecognitionParams {
  whisper_context_params context;
  whisper_full_params full;
};

// For a recording of n_samples with the reported processor parallelism (0 = unknown). The
// language and prompt texts are borrowed: they must outlive the result.
RecognitionParams recognition_params(std::size_t n_samples, const std::string& language, const std::string& prompt,
                                     unsigned parallelism);

}  // namespace murrelix::transcribe
