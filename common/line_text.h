// Lines of text as the program passes them from the mail file to the
// message: their value is each line followed by one CR. They are held as
// the bytes they were read from, where a line ends in CR, LF or CR LF and the
// last one may have no end, and the CR form is made only as the text is
// used. So a large mail file stays where the kernel keeps it (a read-only
// map of the file) instead of being copied into fresh memory and rewritten.
#ifndef TAVRIN_COMMON_LINE_TEXT_H_
#define TAVRIN_COMMON_LINE_TEXT_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin {

// Where the bytes of lines are kept: a string of the program's own, or a
// map of a file that other programs can change while it is in use.
class TextStore {
 public:
  virtual ~TextStore() = default;
  virtual std::string_view bytes() const = 0;
  // Called after the bytes were used for a message and before that message
  // is handed over: ends the run when they may have changed since they were
  // read (a map of a file that another program rewrote, see FileMap).
  // Bytes of the program's own never change.
  virtual void EndRunIfChanged() const {}
  // Whether the runs this store hands out are bytes that the lines are
  // decoded from as they are used (see Decode), not the lines themselves:
  // a large file in another character set then stays in its map, and only
  // a few slices of its text are held at a time.
  virtual bool decodes() const { return false; }
  // For a store that decodes: appends to lines the lines that run (bytes
  // of this store, as a piece holds them) stands for.
  virtual void Decode(std::string_view run, std::string& lines) const {
    lines.append(run);
  }

  // A store that holds text.
  static std::shared_ptr<const TextStore> OfString(std::string text);
};

class LineText {
 public:
  // What lines are like, which decides how a message carries them: counted
  // where the lines are first read when that can be done on the way, so
  // that a large text is not walked once more for it.
  struct Shape {
    std::size_t lines = 0;      // a last line without an end counted too
    std::size_t octets = 0;     // of the lines, without NUL and line ends
    std::size_t eight_bit = 0;  // octets with the high bit set
    std::size_t longest = 0;    // octets of the longest line, NUL not counted
    bool operator==(const Shape&) const = default;
  };

  // One run of lines: bytes, which lie in store, and their shape when it is
  // known. Where the store decodes, bytes are what the lines are decoded
  // from, and size and shape (then always known) are those of the lines:
  // such a run is read through ForEachRun.
  struct Piece {
    std::shared_ptr<const TextStore> store;
    std::string_view bytes;
    std::optional<Shape> shape;
    std::size_t size = 0;  // octets of the lines
  };

  LineText() = default;
  // The lines of text, in any of the three line-end forms. Not explicit:
  // a string stands wherever lines are asked for.
  LineText(std::string text);
  LineText(const char* text) : LineText(std::string(text)) {}
  // The lines of bytes, which lie in store (a file map, a string), with
  // their shape when it is known (it must be ShapeOf(bytes)).
  LineText(std::shared_ptr<const TextStore> store, std::string_view bytes,
           std::optional<Shape> shape = std::nullopt);

  // The run of lines that store decodes from bytes (see
  // TextStore::decodes): size octets whose shape is shape. Nothing for an
  // empty run.
  static LineText Decoded(std::shared_ptr<const TextStore> store,
                          std::string_view bytes, std::size_t size,
                          Shape shape);

  // Adds the lines of more after these: the value becomes the two values
  // joined, so a last line of these without an end still gets its CR.
  void Append(LineText more);

  // The runs of lines, in order; each run's last line is ended even when
  // its bytes do not end it. No run is empty. A run whose store decodes
  // holds no lines in bytes: use ForEachRun for the lines.
  const std::vector<Piece>& pieces() const { return pieces_; }
  // Calls fn(lines, piece) for each run in order, lines being its bytes or,
  // where its store decodes, its lines decoded into a scratch text of this
  // call (valid until fn returns). While fn takes one run, the runs that
  // decode after it are decoded ahead, a few side by side on threads of
  // their own, so a few runs' texts are held at once. Stops early when fn
  // returns false, and returns false then. May throw std::bad_alloc.
  template <typename Fn>
  bool ForEachRun(Fn&& fn) const {
    std::optional<RunDecoder> decoder;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const Piece& piece = pieces_[i];
      std::string_view lines = piece.bytes;
      if (piece.store->decodes()) {
        if (!decoder) decoder.emplace(pieces_);
        lines = decoder->Lines(i);
      }
      if (!fn(lines, piece)) return false;
    }
    return true;
  }
  bool empty() const { return pieces_.empty(); }
  // The octets of the lines held (not the length of the CR form).
  std::size_t size() const;

  // The value: every line followed by one CR. May throw std::bad_alloc.
  std::string str() const;

  // The shape of one run of lines, counted.
  static Shape ShapeOf(std::string_view bytes);
  // The shape of all the lines: each run's own, known or counted.
  Shape shape() const;

  // Ends the run when the bytes of any run may have changed since they
  // were read (see TextStore::EndRunIfChanged).
  void EndRunIfChanged() const;

  friend bool operator==(const LineText& text, std::string_view cr_form) {
    return text.str() == cr_form;
  }
  // For test messages: the CR form.
  friend std::ostream& operator<<(std::ostream& out, const LineText& text);

 private:
  // Decodes the runs whose store decodes, in order, the next few ahead on
  // threads of their own.
  class RunDecoder {
   public:
    explicit RunDecoder(const std::vector<Piece>& pieces);
    // Waits for the runs still being decoded.
    ~RunDecoder();
    RunDecoder(const RunDecoder&) = delete;
    RunDecoder& operator=(const RunDecoder&) = delete;
    // The lines of run i, whose store decodes; valid until the next call.
    // Runs are asked for in increasing order. May throw std::bad_alloc.
    std::string_view Lines(std::size_t i);

   private:
    struct Batch;
    // Starts decoding into batch the runs that decode from first on.
    void Start(Batch& batch, std::size_t first);
    // Waits for batch; throws std::bad_alloc when memory ran out there.
    static void Finish(Batch& batch);

    const std::vector<Piece>& pieces_;
    std::unique_ptr<Batch> current_;
    std::unique_ptr<Batch> ahead_;
  };

  std::vector<Piece> pieces_;
};

// Counts the shape of lines, sixteen octets at a time where SSE2 is there:
// a few vector instructions find the octets that are CR, LF or NUL and
// count those with the high bit set, and only the marked octets (about one
// in forty in mail text) are looked at one by one.
class ShapeCounter {
 public:
#if defined(__SSE2__)
  // Adds the sixteen octets at p, whose values v holds.
  void AddVector(const char* p, __m128i v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i marked =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                     _mm_cmpeq_epi8(v, zero));
    // An octet with the high bit set is negative: -1 from the compare.
    high_ = _mm_sub_epi8(high_, _mm_cmpgt_epi8(zero, v));
    if (++vectors_ == 255) AddHigh();  // before any lane can overflow
    AddMarks(p, 16, static_cast<unsigned>(_mm_movemask_epi8(marked)));
  }
#endif

  // Adds n octets at p, one at a time.
  void AddBytes(const char* p, std::size_t n);

  // The shape of everything added, its last line ended.
  LineText::Shape Finish() {
#if defined(__SSE2__)
    AddHigh();
#endif
    if (open_) EndLine();
    return shape_;
  }

 private:
  // Adds n (at most 64) octets at p; bit k of marks is set exactly when
  // p[k] is CR, LF or NUL.
  void AddMarks(const char* p, std::size_t n, std::uint64_t marks) {
    std::size_t at = 0;
    while (marks != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(marks));
      marks &= marks - 1;
      if (k > at) Text(k - at);
      const char c = p[k];
      if (c == '\n' && after_cr_) {
        after_cr_ = false;  // the LF of a CR LF
      } else if (c == '\0') {
        Text(0);  // dropped, but the line it stands on is a line
      } else {
        EndLine();
        after_cr_ = c == '\r';
      }
      at = k + 1;
    }
    if (n > at) Text(n - at);
  }

  void Text(std::size_t octets) {
    shape_.octets += octets;
    line_ += octets;
    open_ = true;
    after_cr_ = false;
  }
  void EndLine() {
    ++shape_.lines;
    if (line_ > shape_.longest) shape_.longest = line_;
    line_ = 0;
    open_ = false;
  }

#if defined(__SSE2__)
  // Moves the sixteen counts of octets with the high bit set into shape_.
  void AddHigh() {
    const __m128i sums = _mm_sad_epu8(high_, _mm_setzero_si128());
    shape_.eight_bit += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    high_ = _mm_setzero_si128();
    vectors_ = 0;
  }

  __m128i high_ = _mm_setzero_si128();
  int vectors_ = 0;
#endif
  LineText::Shape shape_;
  std::size_t line_ = 0;   // octets of the line so far
  bool open_ = false;      // a line has begun since the last line end
  bool after_cr_ = false;  // the octet before was a CR that ended a line
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_LINE_TEXT_H_
