// The layout check of a model file before whisper.cpp loads it. whisper.cpp's loader trusts
// every count and size it reads: a wrong one writes past its arrays, aborts the process or
// allocates what the header claims. Only the record heads are read; tensor data is skipped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <ggml.h>

#include "support/files.hpp"
#include "support/text.hpp"
#include "transcribe/transcribe.hpp"

namespace murrelix::transcribe {
namespace {

constexpr std::uint32_t ggml_magic = 0x67676d6c;
constexpr std::int32_t audio_ctx = 1500;  // 30 s after the convolution stride, in every model
constexpr std::int32_t text_ctx = 448;
constexpr std::int32_t fft_bins = 201;
// English-only, multilingual, and large-v3 with its extra language: more would make
// whisper.cpp name language tokens it has no names for.
constexpr std::int32_t min_vocab = 51864, max_vocab = 51866;
constexpr std::int32_t max_state = 4096, max_layers = 64;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sequential reads with a buffer (the vocabulary is many small records) and seeks that only
// move the position. Nothing is read beyond the size the file had when it was opened.
class Reader {
 public:
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t size() const { return size_; }
  std::uint64_t left() const { return size_ - pos_; }
  const std::string& io_error() const { return io_error_; }

  // False when the file ends first (or reading fails: io_error() is set).
  bool read(void* out, std::size_t n) {
    if (n > left()) return false;
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (pos_ < buf_at_ || pos_ >= buf_at_ + buf_len_) {
        if (!fill()) return false;
      }
      std::size_t off = static_cast<std::size_t>(pos_ - buf_at_);
      std::size_t take = std::min(n, buf_len_ - off);
      std::memcpy(dst, buf_ + off, take);
      dst += take;
      pos_ += take;
      n -= take;
    }
    return true;
  }

  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }

  bool i32(std::int32_t& v) { return read(&v, sizeof v); }

 private:
  bool fill() {
    // Sequential reads (the vocabulary) get the whole buffer; after a seek over tensor data a
    // page holds the next record head, and the data itself is never read.
    const bool sequential = pos_ == buf_at_ + buf_len_;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sequential ? sizeof buf_ : 4096, left()));
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd_, buf_ + got, want - got, static_cast<off_t>(pos_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        io_error_ = support::os_error_text(errno);
        return false;
      }
      if (n == 0) return false;  // shrank since it was opened
      got += static_cast<std::size_t>(n);
    }
    buf_at_ = pos_;
    buf_len_ = got;
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t buf_at_ = 0;
  std::size_t buf_len_ = 0;
  std::string io_error_;
  char buf_[64 * 1024];
};

struct Header {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
      n_text_head, n_text_layer, n_mels, ftype;
};

std::unexpected<ModelFileError> malformed(std::string reason) {
  return std::unexpected(ModelFileError{.unreadable = false, .reason = std::move(reason)});
}

// The weight type of the header's ftype, as whisper.cpp maps it (which aborts on any other).
std::optional<ggml_type> weight_type(std::int32_t ftype) {
  if (ftype < 0) return std::nullopt;
  const std::int32_t t = ftype % 1000;  // the thousands count the quantisation version
  if (t == GGML_FTYPE_MOSTLY_Q4_1_SOME_F16 || !((t >= GGML_FTYPE_ALL_F32 && t <= GGML_FTYPE_MOSTLY_Q4_1) ||
                                                (t >= GGML_FTYPE_MOSTLY_Q8_0 && t <= GGML_FTYPE_MOSTLY_Q1_0)))
    return std::nullopt;
  return ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(t));
}

std::uint64_t tensor_bytes(ggml_type type, std::uint64_t ne0, std::uint64_t rows) {
  return ne0 / ggml_blck_size(type) * ggml_type_size(type) * rows;
}

// What whisper.cpp allocates for the weights of a model with this header.
std::uint64_t implied_model_bytes(const Header& h, ggml_type wtype) {
  const ggml_type conv = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const std::uint64_t s = static_cast<std::uint64_t>(h.n_audio_state);
  auto f32 = [](std::uint64_t n) { return n * 4; };
  auto w = [&](std::uint64_t ne0, std::uint64_t rows) { return tensor_bytes(wtype, ne0, rows); };
  // layer norms and biases, the MLP, and q, k, v and out of the self-attention
  const std::uint64_t layer = f32(2 * s) + w(s, 4 * s) + f32(4 * s) + w(4 * s, s) + f32(s) + f32(2 * s) +
                              4 * w(s, s) + f32(3 * s);
  const std::uint64_t cross = f32(2 * s) + 4 * w(s, s) + f32(3 * s);
  const std::uint64_t encoder = f32(s * static_cast<std::uint64_t>(h.n_audio_ctx)) +
                                tensor_bytes(conv, 3, static_cast<std::uint64_t>(h.n_mels) * s) + f32(s) +
                                tensor_bytes(conv, 3, s * s) + f32(s) + f32(2 * s) +
                                static_cast<std::uint64_t>(h.n_audio_layer) * layer;
  const std::uint64_t decoder = f32(s * static_cast<std::uint64_t>(h.n_text_ctx)) +
                                w(s, static_cast<std::uint64_t>(h.n_vocab)) + f32(2 * s) +
                                static_cast<std::uint64_t>(h.n_text_layer) * (layer + cross);
  return encoder + decoder;
}

// One weight whisper.cpp creates for a header: its name, its extents (ggml order) and type.
struct ExpectedTensor {
  std::string name;
  std::uint64_t ne[4];
  ggml_type type;
};

// The weights of the layout, in the order whisper.cpp creates them. The loader refuses a file
// holding any other name, and one that leaves a weight out, only after it has allocated all of
// them (and keeps that memory), so the check has to know the same set.
std::vector<ExpectedTensor> expected_tensors(const Header& h, ggml_type wtype) {
  const ggml_type conv = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  const auto s = static_cast<std::uint64_t>(h.n_audio_state);
  std::vector<ExpectedTensor> out;
  auto add = [&](std::string name, std::initializer_list<std::uint64_t> ne, ggml_type type) {
    ExpectedTensor t{std::move(name), {1, 1, 1, 1}, type};
    int d = 0;
    for (std::uint64_t v : ne) t.ne[d++] = v;
    out.push_back(std::move(t));
  };
  auto attention = [&](const std::string& p, const std::string& ln) {
    add(ln + ".weight", {s}, GGML_TYPE_F32);
    add(ln + ".bias", {s}, GGML_TYPE_F32);
    add(p + ".query.weight", {s, s}, wtype);
    add(p + ".query.bias", {s}, GGML_TYPE_F32);
    add(p + ".key.weight", {s, s}, wtype);
    add(p + ".value.weight", {s, s}, wtype);
    add(p + ".value.bias", {s}, GGML_TYPE_F32);
    add(p + ".out.weight", {s, s}, wtype);
    add(p + ".out.bias", {s}, GGML_TYPE_F32);
  };
  auto mlp = [&](const std::string& p) {
    add(p + "mlp_ln.weight", {s}, GGML_TYPE_F32);
    add(p + "mlp_ln.bias", {s}, GGML_TYPE_F32);
    add(p + "mlp.0.weight", {s, 4 * s}, wtype);
    add(p + "mlp.0.bias", {4 * s}, GGML_TYPE_F32);
    add(p + "mlp.2.weight", {4 * s, s}, wtype);
    add(p + "mlp.2.bias", {s}, GGML_TYPE_F32);
  };
  add("encoder.positional_embedding", {s, static_cast<std::uint64_t>(h.n_audio_ctx)}, GGML_TYPE_F32);
  add("encoder.conv1.weight", {3, static_cast<std::uint64_t>(h.n_mels), s}, conv);
  add("encoder.conv1.bias", {1, s}, GGML_TYPE_F32);
  add("encoder.conv2.weight", {3, s, s}, conv);
  add("encoder.conv2.bias", {1, s}, GGML_TYPE_F32);
  add("encoder.ln_post.weight", {s}, GGML_TYPE_F32);
  add("encoder.ln_post.bias", {s}, GGML_TYPE_F32);
  for (std::int32_t i = 0; i < h.n_audio_layer; ++i) {
    const std::string p = fmt::format("encoder.blocks.{}.", i);
    mlp(p);
    attention(p + "attn", p + "attn_ln");
  }
  add("decoder.positional_embedding", {s, static_cast<std::uint64_t>(h.n_text_ctx)}, GGML_TYPE_F32);
  add("decoder.token_embedding.weight", {s, static_cast<std::uint64_t>(h.n_vocab)}, wtype);
  add("decoder.ln.weight", {s}, GGML_TYPE_F32);
  add("decoder.ln.bias", {s}, GGML_TYPE_F32);
  for (std::int32_t i = 0; i < h.n_text_layer; ++i) {
    const std::string p = fmt::format("decoder.blocks.{}.", i);
    mlp(p);
    attention(p + "attn", p + "attn_ln");
    attention(p + "cross_attn", p + "cross_attn_ln");
  }
  return out;
}

std::string extents(const std::uint64_t (&ne)[4]) {
  int n = 4;
  while (n > 1 && ne[n - 1] == 1) --n;
  std::string out = std::to_string(ne[0]);
  for (int d = 1; d < n; ++d) out += fmt::format(" × {}", ne[d]);
  return out;
}

std::expected<ggml_type, ModelFileError> check_header(const Header& h) {
  struct Range {
    const char* name;
    std::int32_t value, lo, hi;
  };
  for (const Range& r : std::initializer_list<Range>{
           {"n_vocab", h.n_vocab, min_vocab, max_vocab},
           {"n_audio_ctx", h.n_audio_ctx, audio_ctx, audio_ctx},
           {"n_audio_state", h.n_audio_state, 1, max_state},
           {"n_audio_head", h.n_audio_head, 1, h.n_audio_state},
           {"n_audio_layer", h.n_audio_layer, 1, max_layers},
           {"n_text_ctx", h.n_text_ctx, text_ctx, text_ctx},
           {"n_text_state", h.n_text_state, h.n_audio_state, h.n_audio_state},
           {"n_text_head", h.n_text_head, 1, h.n_text_state},
           {"n_text_layer", h.n_text_layer, 1, max_layers},
       }) {
    if (r.value < r.lo || r.value > r.hi) {
      if (r.lo == r.hi) return malformed(fmt::format("{} ist {} statt {}", r.name, r.value, r.lo));
      return malformed(fmt::format("{} ist {}, erlaubt sind {} bis {}", r.name, r.value, r.lo, r.hi));
    }
  }
  if (h.n_audio_state % h.n_audio_head != 0)
    return malformed(fmt::format("n_audio_state {} ist kein Vielfaches von n_audio_head {}", h.n_audio_state, h.n_audio_head));
  if (h.n_text_state % h.n_text_head != 0)
    return malformed(fmt::format("n_text_state {} ist kein Vielfaches von n_text_head {}", h.n_text_state, h.n_text_head));
  if (h.n_mels != 80 && h.n_mels != 128) return malformed(fmt::format("n_mels ist {} statt 80 oder 128", h.n_mels));
  auto wtype = weight_type(h.ftype);
  if (!wtype) return malformed(fmt::format("unbekannter Gewichtstyp {}", h.ftype));
  if (h.n_audio_state % ggml_blck_size(*wtype) != 0)
    return malformed(fmt::format("n_audio_state {} passt nicht zum Gewichtstyp {}", h.n_audio_state, h.ftype));
  return *wtype;
}

std::expected<void, ModelFileError> check_layout(Reader& r) {
  auto cut = [&](std::string_view where) -> std::unexpected<ModelFileError> {
    if (!r.io_error().empty()) return std::unexpected(ModelFileError{.unreadable = true, .reason = r.io_error()});
    return malformed(fmt::format("die Datei endet {}", where));
  };

  std::uint32_t magic = 0;
  if (!r.read(&magic, sizeof magic)) return cut("vor der Kennung");
  if (magic != ggml_magic) return malformed("keine ggml-Modelldatei (falsche Kennung)");

  Header h;
  if (!r.read(&h, sizeof h)) return cut("im Modellkopf");
  auto wtype = check_header(h);
  if (!wtype) return std::unexpected(wtype.error());

  std::int32_t n_mel = 0, n_fft = 0;
  if (!r.i32(n_mel) || !r.i32(n_fft)) return cut("vor der Mel-Filterbank");
  if (n_mel != h.n_mels || n_fft != fft_bins)
    return malformed(fmt::format("Mel-Filterbank {} × {} statt {} × {}", n_mel, n_fft, h.n_mels, fft_bins));
  if (!r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4))
    return cut("in der Mel-Filterbank");

  std::int32_t n_tokens = 0;
  if (!r.i32(n_tokens)) return cut("vor dem Vokabular");
  if (n_tokens < 0 || n_tokens > h.n_vocab)
    return malformed(fmt::format("Vokabular mit {} Einträgen bei n_vocab {}", n_tokens, h.n_vocab));
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    std::uint32_t len = 0;
    if (!r.read(&len, sizeof len) || !r.skip(len)) return cut(fmt::format("im Vokabular (Eintrag {})", i));
  }

  // whisper.cpp allocates all weights before it reads the first tensor.
  const std::uint64_t need = implied_model_bytes(h, *wtype);
  if (need > r.left())
    return malformed(fmt::format("die Tensordaten brauchen laut Kopf {} Bytes, die Datei hat danach nur noch {}",
                                 need, r.left()));

  const std::vector<ExpectedTensor> wanted = expected_tensors(h, *wtype);
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t i = 0; i < wanted.size(); ++i) by_name.emplace(wanted[i].name, i);
  std::vector<bool> seen(wanted.size(), false);
  std::size_t longest_name = 0;
  for (const auto& t : wanted) longest_name = std::max(longest_name, t.name.size());

  int index = 0;
  while (r.left() > 0) {
    ++index;
    auto where = [&] { return fmt::format("im Kopf von Tensor {}", index); };
    std::int32_t n_dims = 0, name_len = 0, type = 0;
    if (!r.i32(n_dims) || !r.i32(name_len) || !r.i32(type)) return cut(where());
    if (n_dims < 1 || n_dims > 4)
      return malformed(fmt::format("Tensor {} hat {} Dimensionen, erlaubt sind 1 bis 4", index, n_dims));
    std::uint64_t ne[4] = {1, 1, 1, 1};
    for (int d = 0; d < n_dims; ++d) {
      std::int32_t v = 0;
      if (!r.i32(v)) return cut(where());
      if (v < 1) return malformed(fmt::format("Tensor {} hat die Ausdehnung {}", index, v));
      ne[d] = static_cast<std::uint64_t>(v);
    }
    if (name_len < 1) return malformed(fmt::format("Tensor {} hat die Namenslänge {}", index, name_len));
    // A name longer than every known one is unknown whatever it says; it is only skipped.
    std::string name;
    if (static_cast<std::uint64_t>(name_len) <= longest_name) {
      name.resize(static_cast<std::size_t>(name_len));
      if (!r.read(name.data(), name.size())) return cut(fmt::format("im Namen von Tensor {}", index));
    } else if (!r.skip(static_cast<std::uint64_t>(name_len))) {
      return cut(fmt::format("im Namen von Tensor {}", index));
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != *wtype)
      return malformed(fmt::format("Tensor {} hat den Typ {}", index, type));
    if (ne[0] % ggml_blck_size(static_cast<ggml_type>(type)) != 0)
      return malformed(fmt::format("Tensor {} hat eine Zeilenlänge, die nicht zum Typ {} passt", index, type));
    std::uint64_t bytes = tensor_bytes(static_cast<ggml_type>(type), ne[0], 1);
    bool fits = bytes <= r.left();
    for (int d = 1; d < 4 && fits; ++d) {
      fits = bytes <= r.left() / ne[d];  // checked before it could wrap
      bytes *= ne[d];
    }
    if (!fits || !r.skip(bytes)) return cut(fmt::format("in den Daten von Tensor {}", index));

    auto known = name.empty() ? by_name.end() : by_name.find(name);
    if (known == by_name.end()) {
      if (name.empty()) return malformed(fmt::format("Tensor {} hat einen unbekannten Namen", index));
      return malformed(fmt::format("Tensor {} hat den unbekannten Namen '{}'", index, support::lossy_utf8(name)));
    }
    const ExpectedTensor& want = wanted[known->second];
    if (seen[known->second]) return malformed(fmt::format("Tensor {} wiederholt den Namen '{}'", index, want.name));
    seen[known->second] = true;
    if (!std::equal(std::begin(ne), std::end(ne), std::begin(want.ne)))
      return malformed(fmt::format("Tensor {} ('{}') hat die Form {} statt {}", index, want.name, extents(ne),
                                   extents(want.ne)));
    // The loader's own size test: the file's element size over the block of the weight's type.
    std::uint64_t n = ne[0] * ne[1] * ne[2] * ne[3];
    if (n * ggml_type_size(static_cast<ggml_type>(type)) / ggml_blck_size(want.type) !=
        tensor_bytes(want.type, want.ne[0], want.ne[1] * want.ne[2] * want.ne[3]))
      return malformed(fmt::format("Tensor {} ('{}') hat den Typ {} statt {}", index, want.name, type,
                                   static_cast<int>(want.type)));
  }
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (!seen[i]) return malformed(fmt::format("der Tensor '{}' fehlt", wanted[i].name));
  return {};
}

}  // namespace

std::expected<void, ModelFileError> check_model_file(const std::filesystem::path& path) {
  auto unreadable = [](int err) {
    return std::unexpected(ModelFileError{.unreadable = true, .reason = support::os_error_text(err)});
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unreadable(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return malformed("keine reguläre Datei");
  Reader reader(fd.get(), static_cast<std::uint64_t>(st.st_size));
  return check_layout(reader);
}

}  // namespace murrelix::transcribe
