/*
 * Cuts template source into a list of items with a state machine: a state scans a piece of the
 * input and returns the state to run next. Text handles what lies outside the delimiters,
 * LeftDelim and RightDelim lead into and out of an action, and InsideAction picks a state by the
 * next character. The states share one window on the input, from start_ to pos_: scanning moves
 * pos_, while Emit and Ignore close the window and count its newlines. The list ends with an EOF_
 * item, or with an Error item at the first failure.
 */
#include <cstdio>
#include <cstring>

#include "lib/platform/format/format.h"
#include "lib/platform/format/utf8.h"
#include "lib/platform/texttemplate/parse.h"

namespace vexo::texttemplate {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr size_t kTrimMarkerLen = 2;
// Negative, so it equals no decoded character and fails both IsSpace and IsAlphaNumeric; loops
// built on those stop at the end of input.
constexpr int32_t kEOF = -1;

bool IsSpace(int32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

// Letters and digits beyond ASCII count as identifier characters.
bool IsAlphaNumeric(int32_t r) {
  return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r >= 0x80;
}

std::string QuoteRune(int32_t r) {
  // %#U: U+0021 '!'
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string s = buf;
  // Control characters and DEL are shown by code point alone, so that they never reach the message
  // raw.
  if (r >= 0x20 && r != 0x7F) {
    s += " '";
    format::EncodeRune(s, static_cast<uint32_t>(r));
    s += "'";
  }
  return s;
}

class Lexer;
// A function type cannot name itself as its own return type, so the pointer is wrapped in a
// struct. The implicit constructors let a state write "return &Lexer::Text", or "return nullptr"
// to stop the machine.
struct State {
  using Fn = State (Lexer::*)();
  Fn fn = nullptr;
  State(Fn f) : fn(f) {}  // NOLINT
  State(std::nullptr_t) {}  // NOLINT
};

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Runs once per Lexer, since the items are moved out at the end. States return to this loop
  // instead of calling each other, so the stack stays flat however long the input is.
  std::vector<Item> Run() {
    State st = &Lexer::Text;
    while (st.fn != nullptr) st = (this->*st.fn)();
    return std::move(items_);
  }

 private:
  std::string_view in_;
  size_t pos_ = 0, start_ = 0;
  int start_line_ = 1;
  size_t width_ = 0;
  int paren_depth_ = 0;
  std::vector<Item> items_;

  // Decodes one UTF-8 character, moves past it and keeps its size in width_ for Backup. At the end
  // of input width_ becomes 0, so a Backup after kEOF moves nothing.
  int32_t Next() {
    if (pos_ >= in_.size()) {
      width_ = 0;
      return kEOF;
    }
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    int32_t r = c;
    size_t w = 1;
    if (c >= 0x80) {
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      if (n > 1 && pos_ + n <= in_.size()) {
        // Keeps the payload bits of the lead byte. For the bytes C3 A9, n is 2 and the mask 0x1F
        // leaves 3; the loop then gives (3 << 6) | 0x29 = 0xE9.
        r = c & (0x7F >> n);
        bool ok = true;
        for (size_t k = 1; k < n; ++k) {
          unsigned char cc = static_cast<unsigned char>(in_[pos_ + k]);
          if ((cc & 0xC0) != 0x80) ok = false;
          r = (r << 6) | (cc & 0x3F);
        }
        // A malformed sequence keeps w at 1: it yields 0xFFFD and the scan resumes at the very
        // next byte.
        if (ok) w = n;
        else r = 0xFFFD;
      } else {
        r = 0xFFFD;
      }
    }
    width_ = w;
    pos_ += w;
    return r;
  }
  // Restores width_ as well as pos_, so that a Backup after a Peek still undoes the last Next;
  // Space relies on this.
  int32_t Peek() {
    size_t p = pos_;
    size_t w = width_;
    int32_t r = Next();
    pos_ = p;
    width_ = w;
    return r;
  }
  // Undoes one Next only: width_ is cleared, so a second call in a row does nothing.
  void Backup() {
    if (width_ > 0) {
      pos_ -= width_;
      width_ = 0;
    }
  }
  void Emit(ItemType t) {
    // The line is stored before Ignore counts the newlines in the window, so an item that spans
    // lines carries the line it starts on.
    items_.push_back(Item{t, start_, start_line_, std::string(in_.substr(start_, pos_ - start_))});
    Ignore();
  }
  void Ignore() {
    for (size_t i = start_; i < pos_; ++i) {
      if (in_[i] == '\n') ++start_line_;
    }
    start_ = pos_;
  }
  bool Accept(std::string_view valid) {
    int32_t r = Next();
    // The test against 0x80 must come before the cast: U+0141 cut down to a char would be 0x41 and
    // pass for 'A'.
    if (r != kEOF && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    Backup();
    return false;
  }
  void AcceptRun(std::string_view valid) {
    while (true) {
      int32_t r = Next();
      if (r == kEOF || r >= 0x80 || valid.find(static_cast<char>(r)) == std::string_view::npos) break;
    }
    Backup();
  }
  // The null state ends Run, so an Error item is the last one; the items before it stay in the
  // list.
  State Errorf(std::string msg) {
    items_.push_back(Item{ItemType::Error, start_, start_line_, std::move(msg)});
    return nullptr;
  }
  // The whitespace is part of the marker: "{{- 3}}" trims the text before it, while "{{-3}}" holds
  // the number -3.
  static bool HasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
  static bool HasRightTrimMarker(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }
  static size_t RightTrimLength(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && IsSpace(static_cast<unsigned char>(s[n - 1]))) --n;
    return s.size() - n;
  }
  static size_t LeftTrimLength(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && IsSpace(static_cast<unsigned char>(s[n]))) ++n;
    return n;
  }
  // Looks without moving pos_. trim is set only together with delim, so a " -" that is not
  // followed by "}}" stays ordinary action input.
  void AtRightDelim(bool& delim, bool& trim) {
    std::string_view rest = in_.substr(pos_);
    if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).substr(0, 2) == kRight) {
      delim = trim = true;
      return;
    }
    trim = false;
    delim = rest.substr(0, 2) == kRight;
  }

  State Text() {
    size_t x = in_.find(kLeft, pos_);
    if (x != std::string_view::npos) {
      size_t ldn = x;
      size_t trim = 0;
      // In "a  {{- b" x is 3 and trim is 2, so the text emitted is "a". The search for whitespace
      // starts at pos_ and cannot reach back into input already consumed.
      if (HasLeftTrimMarker(in_.substr(x + kLeft.size()))) trim = RightTrimLength(in_.substr(pos_, x - pos_));
      pos_ = x - trim;
      if (pos_ > start_) {
        Emit(ItemType::Text);
      }
      // Steps over the trimmed whitespace through Ignore, so that its newlines still count towards
      // later line numbers.
      pos_ = ldn;
      Ignore();
      return &Lexer::LeftDelim;
    }
    pos_ = in_.size();
    if (pos_ > start_) Emit(ItemType::Text);
    Emit(ItemType::EOF_);
    return nullptr;
  }

  State LeftDelim() {
    pos_ += kLeft.size();
    bool trim = HasLeftTrimMarker(in_.substr(pos_));
    size_t after = trim ? kTrimMarkerLen : 0;
    if (in_.substr(pos_ + after, 2) == kLeftComment) {
      pos_ += after;
      // Drops the delimiter and any marker, so an error in Comment is reported where the comment
      // opens. No LeftDelim item is emitted, and a comment leaves nothing in the list.
      Ignore();
      return &Lexer::Comment;
    }
    Emit(ItemType::LeftDelim);
    pos_ += after;
    Ignore();
    paren_depth_ = 0;
    return &Lexer::InsideAction;
  }

  State Comment() {
    pos_ += kLeftComment.size();
    size_t x = in_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return Errorf("unclosed comment");
    pos_ = x + kRightComment.size();
    bool delim, trim;
    AtRightDelim(delim, trim);
    if (!delim) return Errorf("comment ends before closing delimiter");
    Ignore();
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += kRight.size();
    if (trim) pos_ += LeftTrimLength(in_.substr(pos_));
    Ignore();
    return &Lexer::Text;
  }

  State RightDelim() {
    bool delim, trim;
    AtRightDelim(delim, trim);
    // The marker is dropped before the delimiter is emitted, so the item's text is "}}" with or
    // without trimming.
    if (trim) {
      pos_ += kTrimMarkerLen;
      Ignore();
    }
    pos_ += kRight.size();
    Emit(ItemType::RightDelim);
    if (trim) {
      pos_ += LeftTrimLength(in_.substr(pos_));
      Ignore();
    }
    return &Lexer::Text;
  }

  State InsideAction() {
    bool delim, trim;
    // Must come before the whitespace test, or the space of " -}}" would be lexed as a Space item.
    // Strings are scanned whole by their own states, so a "}}" inside quotes never gets here.
    AtRightDelim(delim, trim);
    if (delim) {
      if (paren_depth_ == 0) return &Lexer::RightDelim;
      return Errorf("unclosed left paren");
    }
    int32_t r = Next();
    if (r == kEOF) return Errorf("unclosed action");
    if (IsSpace(r)) {
      Backup();
      return &Lexer::Space;
    }
    switch (r) {
      case '=': Emit(ItemType::Assign); return &Lexer::InsideAction;
      case ':':
        if (Next() != '=') return Errorf("expected :=");
        Emit(ItemType::Declare);
        return &Lexer::InsideAction;
      case '|': Emit(ItemType::Pipe); return &Lexer::InsideAction;
      // The opening quote is already consumed but start_ still points at it, so the item's text
      // keeps both quotes.
      case '"': return &Lexer::Quote;
      case '`': return &Lexer::RawQuote;
      case '$': return &Lexer::Variable;
      case '\'': return &Lexer::Char;
      case '(':
        Emit(ItemType::LeftParen);
        ++paren_depth_;
        return &Lexer::InsideAction;
      case ')':
        Emit(ItemType::RightParen);
        --paren_depth_;
        if (paren_depth_ < 0) return Errorf("unexpected right paren " + QuoteRune(r));
        return &Lexer::InsideAction;
      default: break;
    }
    // A dot before a digit starts a number, as in ".5"; otherwise it starts a field or stands
    // alone. Backup gives the dot back for ScanNumber to read.
    if (r == '.') {
      if (pos_ < in_.size()) {
        char c = in_[pos_];
        if (c < '0' || c > '9') return &Lexer::Field;
      }
      Backup();
      return &Lexer::Number;
    }
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      Backup();
      return &Lexer::Number;
    }
    if (IsAlphaNumeric(r)) {
      Backup();
      return &Lexer::Identifier;
    }
    if (r < 0x7F && r >= 0x20) {
      Emit(ItemType::Char);
      return &Lexer::InsideAction;
    }
    return Errorf("unrecognized character in action: " + QuoteRune(r));
  }

  State Space() {
    int num = 0;
    while (IsSpace(Peek())) {
      Next();
      ++num;
    }
    // The last space of the run may belong to a trim marker. In "x   -}}" two spaces become the
    // Space item and the third is given back, so that InsideAction sees " -}}".
    std::string_view rest = in_.substr(pos_ - 1);
    if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).substr(0, 2) == kRight) {
      Backup();
      if (num == 1) return &Lexer::InsideAction;
    }
    Emit(ItemType::Space);
    return &Lexer::InsideAction;
  }

  // Tells whether a word may end here, without consuming anything. ':' is accepted and '=' is not,
  // so "$x:=1" lexes while "$x=1" fails with a bad character.
  bool AtTerminator() {
    int32_t r = Peek();
    if (IsSpace(r)) return true;
    switch (r) {
      case kEOF: case '.': case ',': case '|': case ':': case ')': case '(': return true;
      default: break;
    }
    return in_.substr(pos_, 2) == kRight;
  }

  State Identifier() {
    while (true) {
      int32_t r = Next();
      if (IsAlphaNumeric(r)) continue;
      Backup();
      std::string_view word = in_.substr(start_, pos_ - start_);
      if (!AtTerminator()) return Errorf("bad character " + QuoteRune(r));
      static const std::pair<std::string_view, ItemType> kKeys[] = {
          {".", ItemType::Dot},         {"block", ItemType::Block}, {"break", ItemType::Break},
          {"continue", ItemType::Continue}, {"define", ItemType::Define}, {"else", ItemType::Else},
          {"end", ItemType::End},       {"if", ItemType::If},       {"range", ItemType::Range},
          {"nil", ItemType::Nil},       {"template", ItemType::Template}, {"with", ItemType::With}};
      for (const auto& [k, t] : kKeys) {
        if (word == k) {
          Emit(t);
          return &Lexer::InsideAction;
        }
      }
      if (word == "true" || word == "false") Emit(ItemType::Bool);
      else Emit(ItemType::Identifier);
      return &Lexer::InsideAction;
    }
  }

  // Entered with the '.' or '$' consumed. If a terminator follows at once, the sign stands alone:
  // "." becomes Dot and "$" a Variable. A '.' also ends a name, so "$x.y" gives a Variable and
  // then a Field.
  State FieldOrVariable(ItemType t) {
    if (AtTerminator()) {
      Emit(t == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
      return &Lexer::InsideAction;
    }
    int32_t r;
    while (true) {
      r = Next();
      if (!IsAlphaNumeric(r)) {
        Backup();
        break;
      }
    }
    if (!AtTerminator()) return Errorf("bad character " + QuoteRune(r));
    Emit(t);
    return &Lexer::InsideAction;
  }
  State Field() { return FieldOrVariable(ItemType::Field); }
  State Variable() { return FieldOrVariable(ItemType::Variable); }

  State Char() {
    while (true) {
      int32_t r = Next();
      // Takes the character after a backslash unseen, so an escaped quote does not end the
      // constant. Escapes are not decoded here.
      if (r == '\\') {
        int32_t r2 = Next();
        if (r2 != kEOF && r2 != '\n') continue;
        return Errorf("unterminated character constant");
      }
      if (r == kEOF || r == '\n') return Errorf("unterminated character constant");
      if (r == '\'') break;
    }
    Emit(ItemType::CharConstant);
    return &Lexer::InsideAction;
  }

  bool ScanNumber() {
    Accept("+-");
    std::string_view digits = "0123456789_";
    if (Accept("0")) {
      if (Accept("xX")) digits = "0123456789abcdefABCDEF_";
      else if (Accept("oO")) digits = "01234567_";
      else if (Accept("bB")) digits = "01_";
    }
    AcceptRun(digits);
    if (Accept(".")) AcceptRun(digits);
    // The length of digits stands for the base: 11 characters is the decimal set, 23 the
    // hexadecimal one. Changing either set means changing these tests. "1e3" takes an 'e' exponent
    // and "0x1p-2" a 'p' exponent.
    if (digits.size() == 11 && Accept("eE")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    if (digits.size() == 23 && Accept("pP")) {
      Accept("+-");
      AcceptRun("0123456789_");
    }
    Accept("i");
    // Takes the stray character in before failing, so that the message for "3k" quotes "3k" and
    // not just "3".
    if (IsAlphaNumeric(Peek())) {
      Next();
      return false;
    }
    return true;
  }

  State Number() {
    if (!ScanNumber()) return Errorf("bad number syntax: " + format::Quote(in_.substr(start_, pos_ - start_)));
    // A sign right after a number makes it complex: "1+2i" is scanned in two parts and emitted as
    // one item, since start_ has not moved. "1+2" is refused because the second part must end in
    // 'i'.
    int32_t sign = Peek();
    if (sign == '+' || sign == '-') {
      if (!ScanNumber() || in_[pos_ - 1] != 'i')
        return Errorf("bad number syntax: " + format::Quote(in_.substr(start_, pos_ - start_)));
      Emit(ItemType::Complex);
    } else {
      Emit(ItemType::Number);
    }
    return &Lexer::InsideAction;
  }

  State Quote() {
    while (true) {
      int32_t r = Next();
      if (r == '\\') {
        int32_t r2 = Next();
        if (r2 != kEOF && r2 != '\n') continue;
        return Errorf("unterminated quoted string");
      }
      if (r == kEOF || r == '\n') return Errorf("unterminated quoted string");
      if (r == '"') break;
    }
    Emit(ItemType::String);
    return &Lexer::InsideAction;
  }

  State RawQuote() {
    // Backslashes mean nothing here and newlines are allowed; the next backquote ends the string.
    size_t x = in_.find('`', pos_);
    if (x == std::string_view::npos) return Errorf("unterminated raw quoted string");
    pos_ = x + 1;
    Emit(ItemType::RawString);
    return &Lexer::InsideAction;
  }
};

}  // namespace

std::vector<Item> Lex(std::string_view input) { return Lexer(input).Run(); }

}  // namespace vexo::texttemplate
