/*
 * Turns template source into parse trees and prints nodes back as text for error messages.
 * ParseInto has Lex split the text into items, then Parser::ParseTop walks them by recursive
 * descent: TextOrAction hands each "{{" to Action, control structures read their bodies through
 * ItemList, and expressions go down through Pipeline, Command, Operand and Term. The parser's
 * methods share one cursor into the items, the list of visible variables, the tree being filled
 * and the range depth. A failure anywhere throws ParseError, which ParseInto catches and returns
 * as an error without changing the caller's set.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/platform/format/format.h"
#include "lib/platform/format/utf8.h"
#include "lib/platform/texttemplate/parse.h"

namespace vexo::texttemplate {

// ---- node text (as error contexts print nodes) ------------------------------

void ListNode::WriteTo(std::string& sb) const {
  for (const auto& n : nodes) n->WriteTo(sb);
}

void TextNode::WriteTo(std::string& sb) const {
  // %q of the text
  sb += format::Quote(text);
}

// The first element already carries its "$", so dots go only between elements: {"$x", "Name"}
// prints as $x.Name.
void VariableNode::WriteTo(std::string& sb) const {
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) sb += '.';
    sb += ident[i];
  }
}

// Unlike a variable, each element gets its own leading dot, so {"A", "B"} prints as .A.B.
void FieldNode::WriteTo(std::string& sb) const {
  for (const auto& id : ident) {
    sb += '.';
    sb += id;
  }
}

// A pipe gets its parentheses back here, because PipeNode::WriteTo prints none; without them (f
// .X).Name would read as if the field belonged to .X.
void ChainNode::WriteTo(std::string& sb) const {
  if (node->type == NodeType::Pipe) {
    sb += '(';
    node->WriteTo(sb);
    sb += ')';
  } else {
    node->WriteTo(sb);
  }
  for (const auto& f : field) {
    sb += '.';
    sb += f;
  }
}

void PipeNode::WriteTo(std::string& sb) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) sb += ", ";
      decl[i]->WriteTo(sb);
    }
    sb += " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) sb += " | ";
    cmds[i]->WriteTo(sb);
  }
}

// Arguments are separated by one space, whatever the source had. A nested pipe is wrapped in
// parentheses so that its own arguments stay apart from this command's.
void CommandNode::WriteTo(std::string& sb) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) sb += ' ';
    if (args[i]->type == NodeType::Pipe) {
      sb += '(';
      args[i]->WriteTo(sb);
      sb += ')';
      continue;
    }
    args[i]->WriteTo(sb);
  }
}

void ActionNode::WriteTo(std::string& sb) const {
  sb += "{{";
  pipe->WriteTo(sb);
  sb += "}}";
}

// An "else if" was parsed as an else list holding one nested if, and prints that way: {{if
// .A}}1{{else if .B}}2{{end}} comes out as {{if .A}}"1"{{else}}{{if .B}}"2"{{end}}{{end}}, with
// the text quoted by TextNode.
void BranchNode::WriteTo(std::string& sb) const {
  const char* name = type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
  sb += "{{";
  sb += name;
  sb += ' ';
  pipe->WriteTo(sb);
  sb += "}}";
  list->WriteTo(sb);
  if (else_list) {
    sb += "{{else}}";
    else_list->WriteTo(sb);
  }
  sb += "{{end}}";
}

// BlockControl also produces this node, so a {{block}} prints as the {{template}} call it stands
// for. A null pipe means that no argument was written.
void TemplateNode::WriteTo(std::string& sb) const {
  sb += "{{template ";
  sb += format::Quote(name);
  if (pipe) {
    sb += ' ';
    pipe->WriteTo(sb);
  }
  sb += "}}";
}

void SimpleNode::WriteTo(std::string& sb) const {
  switch (type) {
    case NodeType::Break: sb += "{{break}}"; break;
    case NodeType::Continue: sb += "{{continue}}"; break;
    case NodeType::Else: sb += "{{else}}"; break;
    default: sb += "{{end}}"; break;
  }
}

// The line is counted from the source and not taken from n.line, which stays 0 for the many nodes
// made without a line. The last number is a zero-based byte offset in that line: for "ab\ncd" and
// pos 4 the last newline is at 2, so the result ends in ":2:1".
std::string Tree::Location(const Node& n) const {
  // A node can belong to another tree than the one asked, and its pos only makes sense in the text
  // of its own tree.
  const Tree* t = n.tree != nullptr ? n.tree : this;
  std::string_view text = t->text ? std::string_view(*t->text) : std::string_view();
  // Clamping keeps substr in range when the tree has no text or pos lies beyond its end.
  size_t pos = std::min(n.pos, text.size());
  std::string_view before = text.substr(0, pos);
  size_t nl = before.rfind('\n');
  size_t byte = nl == std::string_view::npos ? pos : pos - (nl + 1);
  size_t line = 1;
  for (char c : before) {
    if (c == '\n') ++line;
  }
  return t->parse_name + ":" + std::to_string(line) + ":" + std::to_string(byte);
}

// ---- unquoting -------------------------------------------------------------

namespace {

// Returns -1 for a character that is no hex digit. The integer parser uses it for the other bases
// too and compares the result with the base itself.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape or character of a quoted literal; false when malformed.
bool UnquoteChar(std::string_view& s, char quote, std::string& out, uint32_t* rune = nullptr) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    // The lead byte gives the sequence length: 0xE2 matches the three-byte pattern, and 0x7F >> 3
    // = 0x0F then keeps its low four bits. A stray byte, or a sequence cut off by the end of s, is
    // taken as one byte and reported as U+FFFD, while out still gets the byte unchanged.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (n > s.size()) n = 1;
    uint32_t r = n == 1 ? 0xFFFD : (c & (0x7F >> n));
    for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    if (rune) *rune = r;
    out.append(s.substr(0, n));
    s.remove_prefix(n);
    return true;
  }
  if (c != '\\') {
    if (rune) *rune = c;
    out += static_cast<char>(c);
    s.remove_prefix(1);
    return true;
  }
  // A backslash as the last character has nothing to escape.
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  uint32_t r = 0;
  switch (e) {
    case 'a': r = '\a'; break;
    case 'b': r = '\b'; break;
    case 'f': r = '\f'; break;
    case 'n': r = '\n'; break;
    case 'r': r = '\r'; break;
    case 't': r = '\t'; break;
    case 'v': r = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      // Exactly 2, 4 or 8 hex digits must follow. Eight digits fill the 32 bits of r, so the shift
      // below loses nothing.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      for (size_t k = 0; k < n; ++k) {
        int h = HexVal(s[k]);
        if (h < 0) return false;
        r = (r << 4) | static_cast<uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        if (rune) *rune = r;
        out += static_cast<char>(r);
        return true;
      }
      // Values above the Unicode range and the surrogate halves D800 to DFFF are not characters
      // and have no valid UTF-8 form.
      if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return false;
      break;
    }
    // Octal escapes have exactly three digits and, like \x, give one raw byte: \101 is 1, then 8,
    // then 65. \400 would be 256 and is refused, as it does not fit a byte.
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      r = static_cast<uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (int k = 0; k < 2; ++k) {
        if (s[k] < '0' || s[k] > '7') return false;
        r = r * 8 + static_cast<uint32_t>(s[k] - '0');
      }
      s.remove_prefix(2);
      if (r > 255) return false;
      if (rune) *rune = r;
      out += static_cast<char>(r);
      return true;
    }
    case '\\': r = '\\'; break;
    case '\'':
    case '"':
      // Only the literal's own quote may be escaped: \' is malformed inside "..." and \" inside
      // '...'.
      if (e != quote) return false;
      r = static_cast<uint32_t>(e);
      break;
    default: return false;
  }
  if (rune) *rune = r;
  format::EncodeRune(out, r);
  return true;
}

}  // namespace

// out is cleared first and may hold a partial result when false is returned, so callers must check
// the result before using it.
bool Unquote(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() < 2) return false;
  char q = in[0];
  if (q != in.back()) return false;
  std::string_view s = in.substr(1, in.size() - 2);
  // A raw literal has no escapes. Carriage returns are dropped, so a source with CRLF line ends
  // gives the same string as one with LF.
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return false;
    for (char c : s) {
      if (c != '\r') out += c;
    }
    return true;
  }
  if (q != '"' && q != '\'') return false;
  if (s.find('\n') != std::string_view::npos) return false;
  // A character literal holds exactly one character or escape: '' fails on the empty check, and
  // 'ab' fails because "b" is left over.
  if (q == '\'') {
    if (s.empty()) return false;
    if (!UnquoteChar(s, q, out)) return false;
    return s.empty();
  }
  while (!s.empty()) {
    if (!UnquoteChar(s, q, out)) return false;
  }
  return true;
}

// ---- parser ----------------------------------------------------------------

namespace {

// Thrown by Parser::Errorf and caught in ParseInto, so it does not leave this source file; msg is
// already the complete message.
struct ParseError {
  std::string msg;
};

// Describes an item for an "unexpected ..." message. The comparison relies on the order of
// ItemType: whatever follows Keyword in the enum prints in angle brackets, such as <end>, so a new
// non-keyword type must go before Keyword.
std::string ItemString(const Item& i) {
  if (i.type == ItemType::EOF_) return "EOF";
  if (i.type == ItemType::Error) return i.val;
  if (i.type > ItemType::Keyword) return "<" + i.val + ">";
  if (i.val.size() > 10) {
    // %.10q: the first ten runes, quoted
    size_t n = 0, runes = 0;
    // Each round takes a lead byte and then its continuation bytes (10xxxxxx), so the cut never
    // falls inside a UTF-8 character.
    while (n < i.val.size() && runes < 10) {
      ++n;
      while (n < i.val.size() && (static_cast<unsigned char>(i.val[n]) & 0xC0) == 0x80) ++n;
      ++runes;
    }
    return format::Quote(i.val.substr(0, n)) + "...";
  }
  return format::Quote(i.val);
}

// Holds references to the items, the function test and the set, so all three must outlive it.
// Items are not changed while parsing, which is why the methods can keep references to them across
// further reads. After an Errorf the state is not restored, and the object must not be used again.
class Parser {
 public:
  Parser(std::string_view name, std::shared_ptr<const std::string> text, const std::vector<Item>& items,
         const std::function<bool(std::string_view)>& has_function, TreeSet& set)
      : parse_name_(name), text_(std::move(text)), items_(items), has_function_(has_function), set_(set) {}

  void ParseTop(std::string_view name) {
    char base;
    // DepthGuard measures stack use from this address, so it has to be set before the first
    // pipeline or control structure is parsed.
    stack_base_ = &base;
    auto t = NewTree(name);
    tree_ = t.get();
    vars_ = {"$"};
    t->root = std::make_unique<ListNode>();
    t->root->pos = Peek().pos;
    t->root->tree = tree_;
    while (Peek().type != ItemType::EOF_) {
      if (Peek().type == ItemType::LeftDelim) {
        size_t save = idx_;
        Next();
        // {{define}} is recognised only here, at the top level. Inside a body, Action does not
        // know the keyword and passes it to Pipeline, which reports "unexpected <define> in
        // command".
        if (NextNonSpace().type == ItemType::Define) {
          ParseDefinition();
          tree_ = t.get();
          vars_ = {"$"};
          continue;
        }
        // Not a definition: go back to the "{{" so that TextOrAction sees the whole action.
        idx_ = save;
      }
      NodePtr n = TextOrAction();
      // Bodies consume their own {{end}} and {{else}}, so one that arrives here closes nothing.
      if (n->type == NodeType::End || n->type == NodeType::Else) Errorf("unexpected " + n->String());
      t->root->nodes.push_back(std::move(n));
    }
    // The main tree is added last, after the definitions in it. If the text defines a template
    // with the main name, a blank main body leaves that definition in place, and a body with
    // content is a multiple definition.
    Add(std::move(t));
  }

 private:
  std::string parse_name_;
  std::shared_ptr<const std::string> text_;
  const std::vector<Item>& items_;
  const std::function<bool(std::string_view)>& has_function_;
  // The working copy made by ParseInto, not the caller's set.
  TreeSet& set_;
  size_t idx_ = 0;
  size_t last_ = 0;  // index of the last item read, for error lines
  // The tree whose body is being parsed; Make stamps it into new nodes so that Tree::Location can
  // find their source.
  Tree* tree_ = nullptr;
  // Variables visible at this point, innermost last, each with its "$". "$" itself is always the
  // first entry; Control cuts the list back when its scope ends.
  std::vector<std::string> vars_;
  // Number of {{range}} bodies around the current position within the current template; {{break}}
  // and {{continue}} need at least one.
  int range_depth_ = 0;
  // Line of the "{{" of the action being read, or 0; lets Unexpected tell where an action began
  // when the lexer fails on a later line.
  int action_line_ = 0;
  // Nesting of parentheses and control structures; bounded so that a hostile
  // template cannot exhaust the stack.
  int depth_ = 0;
  static constexpr int kMaxDepth = 1000;
  const char* stack_base_ = nullptr;
  // Placed at the start of the recursive methods to stop them on nesting or on stack use,
  // whichever limit comes first. The distance is positive only on a stack that grows downwards.
  // When the constructor throws, the destructor does not run and depth_ stays raised, which does
  // not matter because the parse is over.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      char here;
      if (++p.depth_ > kMaxDepth || p.stack_base_ - &here > static_cast<std::ptrdiff_t>(kStackBudget))
        p.Errorf("max expression depth exceeded");
    }
    ~DepthGuard() { --p.depth_; }
  };

  std::shared_ptr<Tree> NewTree(std::string_view name) {
    auto t = std::make_shared<Tree>();
    t->name = std::string(name);
    // The name of the whole source, not of this definition: positions count from the start of that
    // source, so messages have to name it.
    t->parse_name = parse_name_;
    t->text = text_;
    return t;
  }

  // True for a body with nothing but blank text and comments, or with no body at all; Add lets
  // such a tree be replaced. An action counts as content even if it would print nothing.
  static bool IsEmptyTree(const Node* n) {
    if (n == nullptr) return true;
    switch (n->type) {
      case NodeType::Text: {
        const auto& s = static_cast<const TextNode*>(n)->text;
        for (char c : s) {
          if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n')) return false;
        }
        return true;
      }
      case NodeType::List:
        for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
          if (!IsEmptyTree(c.get())) return false;
        }
        return true;
      case NodeType::Comment: return true;
      default: return false;
    }
  }

  // Content wins over blank: a new tree replaces a missing or blank one, a blank new tree is
  // dropped when one with content exists, and two with content are an error. The set also holds
  // trees from earlier ParseInto calls, so a clash with those is reported too.
  void Add(std::shared_ptr<Tree> t) {
    auto it = set_.find(t->name);
    if (it == set_.end() || IsEmptyTree(it->second->root.get())) {
      set_[t->name] = std::move(t);
      return;
    }
    if (!IsEmptyTree(t->root.get())) Errorf("template: multiple definition of template " + format::Quote(t->name));
  }

  // Uses the line of the furthest item looked at. last_ does not go back when the cursor does, so
  // the line can be that of an item that was only peeked at.
  [[noreturn]] void Errorf(const std::string& msg) {
    int line = items_[last_].line;
    throw ParseError{"template: " + parse_name_ + ":" + std::to_string(line) + ": " + msg};
  }

  const Item& Next() {
    last_ = std::max(last_, idx_);
    const Item& it = items_[idx_];
    if (idx_ + 1 < items_.size()) ++idx_;
    else idx_ = items_.size() - 1, overrun_ = true;
    return it;
  }
  // Set when Next has returned the last item and could not move on. Backup then only clears the
  // flag: with three items, Next at index 2 stays on 2, and stepping back to 1 would return an
  // item that was read long before.
  bool overrun_ = false;
  void Backup() {
    if (overrun_) {
      overrun_ = false;
      return;
    }
    if (idx_ > 0) --idx_;
  }
  const Item& Peek() {
    last_ = std::max(last_, idx_);
    return items_[idx_];
  }
  const Item& NextNonSpace() {
    while (true) {
      const Item& it = Next();
      if (it.type != ItemType::Space) return it;
    }
  }
  // Skips spaces for good: the cursor ends on the item returned, not on the spaces before it. Code
  // to which a space matters has to use Peek or save idx_ first.
  const Item& PeekNonSpace() {
    const Item& it = NextNonSpace();
    Backup();
    return it;
  }

  // Reading the final EOF repeatedly must stay on it.
  const Item& Expect(ItemType t, const std::string& context) {
    const Item& it = NextNonSpace();
    if (it.type != t) Unexpected(it, context);
    return it;
  }

  [[noreturn]] void Unexpected(const Item& it, const std::string& context) {
    if (it.type == ItemType::Error) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != it.line) {
        extra = " in action started at " + parse_name_ + ":" + std::to_string(action_line_);
        // Avoids saying "action" twice. The first ten characters, " in action", are cut, so a
        // message ending in " action" continues with " started at current:3".
        if (it.val.size() >= 7 && it.val.compare(it.val.size() - 7, 7, " action") == 0) extra = extra.substr(10);
      }
      Errorf(ItemString(it) + extra);
    }
    Errorf("unexpected " + ItemString(it) + " in " + context);
  }

  // For node types with a default constructor; SimpleNode and BranchNode need their NodeType and
  // are set up by hand. Uses the current tree_, so it must be called while the right tree is
  // active.
  template <class T>
  std::unique_ptr<T> Make(size_t pos, int line = 0) {
    auto n = std::make_unique<T>();
    n->pos = pos;
    n->line = line;
    n->tree = tree_;
    return n;
  }

  // Called with the cursor just after the "define" keyword. The body is a template of its own: it
  // sees only "$", and its nodes point to the new tree until the outer one is put back.
  void ParseDefinition() {
    const std::string context = "define clause";
    const Item& name = NextNonSpace();
    if (name.type != ItemType::String && name.type != ItemType::RawString) Unexpected(name, context);
    std::string unq;
    if (!Unquote(name.val, unq)) Errorf("invalid syntax");
    auto t = NewTree(unq);
    Tree* outer = tree_;
    tree_ = t.get();
    auto saved_vars = vars_;
    vars_ = {"$"};
    Expect(ItemType::RightDelim, context);
    NodePtr end;
    t->root = ItemList(end);
    if (end->type != NodeType::End) Errorf("unexpected " + end->String() + " in " + context);
    Add(std::move(t));
    tree_ = outer;
    vars_ = std::move(saved_vars);
  }

  // Reads a body up to its {{end}} or {{else}}, which goes to the caller in next and not into the
  // list, because only the caller knows which of the two is allowed. A body that reaches the end
  // of the input is an error.
  std::unique_ptr<ListNode> ItemList(NodePtr& next) {
    auto list = Make<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != ItemType::EOF_) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        next = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    const Item& tok = NextNonSpace();
    switch (tok.type) {
      case ItemType::Text: {
        auto n = Make<TextNode>(tok.pos);
        n->text = tok.val;
        return n;
      }
      case ItemType::LeftDelim: {
        action_line_ = tok.line;
        NodePtr n = Action();
        action_line_ = 0;
        return n;
      }
      case ItemType::Comment: {
        auto n = Make<CommentNode>(tok.pos);
        n->text = tok.val;
        return n;
      }
      // Also the way out for an Error item from the lexer. It stands last in place of EOF, so
      // loops that wait for EOF end by this throw.
      default: Unexpected(tok, "input");
    }
  }

  NodePtr Action() {
    const Item& tok = NextNonSpace();
    switch (tok.type) {
      case ItemType::Block: return BlockControl();
      case ItemType::Break: return LoopControl(tok, NodeType::Break, "{{break}}");
      case ItemType::Continue: return LoopControl(tok, NodeType::Continue, "{{continue}}");
      case ItemType::Else: return ElseControl();
      case ItemType::End: {
        const Item& t = Expect(ItemType::RightDelim, "end");
        return MakeSimple(NodeType::End, t.pos, t.line);
      }
      case ItemType::If: return Control(NodeType::If, true, "if");
      case ItemType::Range: return Control(NodeType::Range, false, "range");
      case ItemType::Template: return TemplateControl();
      case ItemType::With: return Control(NodeType::With, false, "with");
      default: break;
    }
    // The item read was no keyword but the start of an expression, so it is given back to
    // Pipeline. A variable declared by a plain action stays in vars_ until the enclosing control
    // structure or template body ends.
    Backup();
    const Item& t = Peek();
    auto a = Make<ActionNode>(t.pos, t.line);
    a->pipe = Pipeline("command", ItemType::RightDelim);
    return a;
  }

  NodePtr MakeSimple(NodeType t, size_t pos, int line) {
    auto n = std::make_unique<SimpleNode>(t);
    n->pos = pos;
    n->line = line;
    n->tree = tree_;
    return n;
  }

  NodePtr LoopControl(const Item& tok, NodeType t, const std::string& what) {
    size_t pos = tok.pos;
    int line = tok.line;
    const Item& next = NextNonSpace();
    if (next.type != ItemType::RightDelim) Unexpected(next, what);
    // A loop around a {{block}} does not count, since BlockControl starts its body at depth 0.
    if (range_depth_ == 0) Errorf(what + " outside {{range}}");
    return MakeSimple(t, pos, line);
  }

  // For "else if" the If item is left unread as the signal to Control, and no "}}" is expected
  // yet. Any other else must close at once.
  NodePtr ElseControl() {
    const Item& peek = PeekNonSpace();
    if (peek.type == ItemType::If) return MakeSimple(NodeType::Else, peek.pos, peek.line);
    const Item& t = Expect(ItemType::RightDelim, "else");
    return MakeSimple(NodeType::Else, t.pos, t.line);
  }

  NodePtr Control(NodeType type, bool allow_else_if, const std::string& context) {
    DepthGuard guard(*this);
    // Taken before the pipeline, so that variables declared in it, as in {{with $x := .A}}, go out
    // of scope together with those of the body.
    size_t mark = vars_.size();
    auto n = std::make_unique<BranchNode>(type);
    n->tree = tree_;
    n->pipe = Pipeline(context, ItemType::RightDelim);
    n->pos = n->pipe->pos;
    n->line = n->pipe->line;
    if (type == NodeType::Range) ++range_depth_;
    NodePtr next;
    n->list = ItemList(next);
    // Lowered before the else list is read, as that part runs outside the loop: {{range
    // .X}}{{else}}{{break}}{{end}} is refused unless another range surrounds it.
    if (type == NodeType::Range) --range_depth_;
    if (next->type == NodeType::Else) {
      // The nested Control consumes the one {{end}} that closes the whole chain, so none is read
      // here. Each further "else if" is one call deeper and counts towards kMaxDepth. For range
      // and with the If item stays unread, and ItemList reports "unexpected <if> in input".
      if (allow_else_if && Peek().type == ItemType::If) {
        Next();
        auto el = Make<ListNode>(next->pos);
        el->nodes.push_back(Control(NodeType::If, true, "if"));
        n->else_list = std::move(el);
      } else {
        NodePtr end;
        n->else_list = ItemList(end);
        if (end->type != NodeType::End) Errorf("expected end; found " + end->String());
      }
    }
    vars_.resize(mark);
    return n;
  }

  std::string TemplateName(const Item& tok, const std::string& context) {
    if (tok.type != ItemType::String && tok.type != ItemType::RawString) Unexpected(tok, context);
    std::string s;
    if (!Unquote(tok.val, s)) Errorf("invalid syntax");
    return s;
  }

  // {{block "a" .X}}body{{end}} both defines "a" and calls it in place: the body goes into the set
  // as its own tree, and the surrounding tree gets a TemplateNode.
  NodePtr BlockControl() {
    DepthGuard guard(*this);
    const std::string context = "block clause";
    const Item& tok = NextNonSpace();
    size_t pos = tok.pos;
    int line = tok.line;
    std::string name = TemplateName(tok, context);
    // The argument belongs to the caller, so it is parsed before tree_ and vars_ are switched: it
    // can use the surrounding variables, and its nodes point to the outer tree.
    auto pipe = Pipeline(context, ItemType::RightDelim);
    auto t = NewTree(name);
    Tree* outer = tree_;
    auto saved_vars = vars_;
    int saved_depth = range_depth_;
    tree_ = t.get();
    vars_ = {"$"};
    range_depth_ = 0;
    NodePtr end;
    t->root = ItemList(end);
    if (end->type != NodeType::End) Errorf("unexpected " + end->String() + " in " + context);
    Add(std::move(t));
    tree_ = outer;
    vars_ = std::move(saved_vars);
    range_depth_ = saved_depth;
    // Has to come after tree_ is restored, because the call is a node of the outer tree.
    auto n = Make<TemplateNode>(pos, line);
    n->name = name;
    n->pipe = std::move(pipe);
    return n;
  }

  NodePtr TemplateControl() {
    const std::string context = "template clause";
    const Item& tok = NextNonSpace();
    size_t pos = tok.pos;
    int line = tok.line;
    std::string name = TemplateName(tok, context);
    std::unique_ptr<PipeNode> pipe;
    // For {{template "a"}} this read has already consumed the "}}" and pipe stays null; otherwise
    // the first item of the argument is given back.
    if (NextNonSpace().type != ItemType::RightDelim) {
      Backup();
      pipe = Pipeline(context, ItemType::RightDelim);
    }
    auto n = Make<TemplateNode>(pos, line);
    n->name = name;
    n->pipe = std::move(pipe);
    return n;
  }

  // "$x.Name" becomes {"$x", "Name"}; the "$" stays on the first part, which is the form that
  // vars_ holds.
  std::unique_ptr<VariableNode> NewVariable(size_t pos, const std::string& ident) {
    auto v = Make<VariableNode>(pos);
    size_t start = 0;
    while (true) {
      size_t dot = ident.find('.', start);
      v->ident.push_back(ident.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return v;
  }

  // Reads optional declarations and then commands until end, which it consumes. end is "}}" for an
  // action and ")" for a nested pipeline, so the wrong closer is reported as unexpected.
  std::unique_ptr<PipeNode> Pipeline(const std::string& context, ItemType end) {
    DepthGuard guard(*this);
    const Item& tok = PeekNonSpace();
    auto pipe = Make<PipeNode>(tok.pos, tok.line);
  decls:
    if (PeekNonSpace().type == ItemType::Variable) {
      const Item& v = Next();
      // Index of the item after the variable, saved because PeekNonSpace moves past spaces. If no
      // declaration follows, the cursor returns to after_var - 1, the variable itself; Command
      // then still sees the space that separates it from its next argument.
      size_t after_var = idx_;
      const Item& token_after = Peek();
      const Item& next = PeekNonSpace();
      if (next.type == ItemType::Assign || next.type == ItemType::Declare) {
        pipe->is_assign = next.type == ItemType::Assign;
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
      } else if (next.type == ItemType::Char && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
        // Only range takes two variables. In {{range $i, $v := .X}} the comma after $i jumps back
        // to decls, where $v meets the ":=". A comma after the second variable finds decl.size()
        // at 2 and is an error.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType pt = PeekNonSpace().type;
          if (pt == ItemType::Variable || pt == ItemType::RightDelim || pt == ItemType::RightParen) goto decls;
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + context);
      } else if (token_after.type == ItemType::Space) {
        idx_ = after_var - 1;
      } else {
        idx_ = after_var - 1;
      }
    }
    while (true) {
      const Item& tk = NextNonSpace();
      if (tk.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (tk.type) {
        case ItemType::Bool: case ItemType::CharConstant: case ItemType::Complex: case ItemType::Dot:
        case ItemType::Field: case ItemType::Identifier: case ItemType::Number: case ItemType::Nil:
        case ItemType::RawString: case ItemType::String: case ItemType::Variable: case ItemType::LeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default: Unexpected(tk, context);
      }
    }
  }

  // The first stage may be a plain value, but later ones receive the previous result and must be
  // callable in form: {{1 | 2}} fails with "stage 2". Reading args[0] relies on Command refusing
  // an empty command.
  void CheckPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) Errorf("missing value for " + context);
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool: case NodeType::Dot: case NodeType::Nil: case NodeType::Number: case NodeType::String:
          Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default: break;
      }
    }
  }

  // Reads operands separated by spaces. A "|" is consumed, while a closing "}}" or ")" is given
  // back so that Pipeline can compare it with the end it expects.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = Make<CommandNode>(PeekNonSpace().pos);
    while (true) {
      PeekNonSpace();
      NodePtr op = Operand();
      if (op) cmd->args.push_back(std::move(op));
      const Item& tk = Next();
      if (tk.type == ItemType::Space) continue;
      if (tk.type == ItemType::RightDelim || tk.type == ItemType::RightParen) {
        Backup();
      } else if (tk.type != ItemType::Pipe) {
        Unexpected(tk, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // Returns null, with nothing but spaces consumed, when no term starts here; Command then decides
  // whether the next item is legal.
  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    // Peek and not PeekNonSpace, because a space changes the meaning: (f).X takes a field of the
    // result, while (f) .X is two arguments.
    if (Peek().type == ItemType::Field) {
      auto chain = Make<ChainNode>(Peek().pos);
      while (Peek().type == ItemType::Field) {
        const Item& f = Next();
        chain->field.push_back(f.val.substr(1));
      }
      switch (node->type) {
        // Fields after a field or variable are merged into that node, so no chain is needed. pos
        // moves to the first merged field, so an error location points there.
        case NodeType::Field: {
          auto* f = static_cast<FieldNode*>(node.get());
          for (auto& x : chain->field) f->ident.push_back(x);
          f->pos = chain->pos;
          return node;
        }
        case NodeType::Variable: {
          auto* v = static_cast<VariableNode*>(node.get());
          for (auto& x : chain->field) v->ident.push_back(x);
          v->pos = chain->pos;
          return node;
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil: case NodeType::Dot:
          Errorf("unexpected . after term " + format::Quote(node->String()));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  NodePtr Term() {
    const Item& tok = NextNonSpace();
    switch (tok.type) {
      case ItemType::Identifier: {
        // Functions are checked while parsing, so has_function must already know each function the
        // template names.
        if (!has_function_(tok.val)) Errorf("function " + format::Quote(tok.val) + " not defined");
        auto n = Make<IdentifierNode>(tok.pos);
        n->ident = tok.val;
        return n;
      }
      case ItemType::Dot: return Make<DotNode>(tok.pos);
      case ItemType::Nil: return Make<NilNode>(tok.pos);
      case ItemType::Variable: {
        auto v = NewVariable(tok.pos, tok.val);
        // Only the first part is a variable name; whether the fields after it exist is not checked
        // here.
        for (const auto& name : vars_) {
          if (name == v->ident[0]) return v;
        }
        Errorf("undefined variable " + format::Quote(v->ident[0]));
      }
      case ItemType::Field: {
        auto f = Make<FieldNode>(tok.pos);
        std::string_view s = tok.val;
        s.remove_prefix(1);
        size_t start = 0;
        while (true) {
          size_t dot = s.find('.', start);
          f->ident.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
          if (dot == std::string_view::npos) break;
          start = dot + 1;
        }
        return f;
      }
      case ItemType::Bool: {
        auto b = Make<BoolNode>(tok.pos);
        b->value = tok.val == "true";
        return b;
      }
      case ItemType::CharConstant:
      case ItemType::Complex:
      case ItemType::Number: return NewNumber(tok);
      case ItemType::LeftParen: {
        auto p = Pipeline("parenthesized pipeline", ItemType::RightParen);
        return p;
      }
      case ItemType::String:
      case ItemType::RawString: {
        std::string s;
        if (!Unquote(tok.val, s)) Errorf("invalid syntax");
        auto n = Make<StringNode>(tok.pos);
        n->quoted = tok.val;
        n->text = Value(std::move(s));
        return n;
      }
      default: break;
    }
    Backup();
    return nullptr;
  }

  static bool ParseIntLiteral(std::string_view text, bool is_unsigned, int64_t& i, uint64_t& u) {
    // An integer in base 0: optional sign (signed only), 0x/0o/0b/0 prefixes,
    // underscores only between digits after a prefix or between digits.
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      if (is_unsigned) return false;
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    bool prefixed = false;
    // A leading 0 alone means octal, so 017 is read as "17" in base 8 and gives 15. The length
    // test leaves a single "0" to the decimal path.
    if (s.size() >= 2 && s[0] == '0') {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
      if (p == 'x') base = 16, prefixed = true;
      else if (p == 'o') base = 8, prefixed = true;
      else if (p == 'b') base = 2, prefixed = true;
      else base = 8;
      if (prefixed) s.remove_prefix(2);
      else s.remove_prefix(1);
    }
    if (s.empty() && (prefixed)) return false;
    // An underscore must sit between digits (a base prefix counts as one).
    {
      // saw holds the kind of the previous character: '0' for a digit or prefix, '_' for an
      // underscore, '!' for anything else and '^' for the start. So 0x_1F and 1_000 pass, while
      // 1__0 and 10_ fail.
      char saw = prefixed ? '0' : (base == 8 ? '0' : '^');
      for (char c : s) {
        bool dig = (c >= '0' && c <= '9') || (base == 16 && HexVal(c) >= 0);
        if (dig) {
          saw = '0';
        } else if (c == '_') {
          if (saw != '0') return false;
          saw = '_';
        } else {
          if (saw == '_') return false;
          saw = '!';
        }
      }
      if (saw == '_') return false;
    }
    std::string digits;
    for (char c : s) {
      if (c != '_') digits += c;
    }
    if (digits.empty()) {
      if (base == 8 && !prefixed) digits = "0";
      else return false;
    }
    uint64_t v = 0;
    for (char c : digits) {
      int d = HexVal(c);
      if (d < 0 || d >= base) return false;
      // Tested before the multiplication, which would wrap. In base 10 with v =
      // 1844674407370955161, a last digit 5 gives exactly UINT64_MAX and passes; 6 lowers the
      // limit to ...160 and is refused.
      if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (is_unsigned) {
      u = v;
      return true;
    }
    if (neg) {
      // The negative range reaches one further, to 2^63. Subtracting as unsigned avoids negating a
      // signed value that has no positive counterpart.
      if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
      i = static_cast<int64_t>(0 - v);
    } else {
      if (v > static_cast<uint64_t>(INT64_MAX)) return false;
      i = static_cast<int64_t>(v);
    }
    return true;
  }

  // A float literal: decimal, or hexadecimal with a "p" exponent; "_" only in a
  // hexadecimal one; no "inf", "infinity" or "nan"; the whole text.
  static bool ParseFloatLiteral(std::string_view text, double& f) {
    std::string s;
    for (char c : text) {
      if (c != '_') s += c;
    }
    if (s.empty()) return false;
    if (text.find('_') != std::string_view::npos) {
      // underscores only with a base prefix
      std::string_view t = text;
      if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
      if (!(t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))) return false;
    }
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
    if (hex && s.find_first_of("pP") == std::string::npos) return false;  // hex floats need an exponent
    if (body == "inf" || body == "infinity" || body == "nan") return false;
    char* end = nullptr;
    f = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so the literal is valid only if it
    // stopped at the very end.
    if (end != s.c_str() + s.size()) return false;
    return true;
  }

  // Records each numeric form that can hold the literal, as the type wanted is not known yet. For
  // 1e3 both integer parses fail on the "e", the float parse gives 1000, and since that is whole
  // all three flags are set; constant is still the float.
  NodePtr NewNumber(const Item& tok) {
    auto n = Make<NumberNode>(tok.pos);
    n->text = tok.val;
    if (tok.type == ItemType::Complex) Errorf("complex numbers are not supported: " + format::Quote(tok.val));
    // A character constant is the number of its character: 'a' sets all three forms to 97.
    if (tok.type == ItemType::CharConstant) {
      std::string out;
      std::string_view s = std::string_view(tok.val).substr(1, tok.val.size() - 2);
      uint32_t r = 0;
      if (s.empty() || !UnquoteChar(s, '\'', out, &r)) Errorf("malformed character constant: " + tok.val);
      if (!s.empty()) Errorf("malformed character constant: " + tok.val);
      n->i = r;
      n->u = r;
      n->f = r;
      n->is_int = n->is_uint = n->is_float = true;
      n->constant = Value::Int(r);
      return n;
    }
    std::string_view text = tok.val;
    uint64_t u = 0;
    int64_t i = 0;
    if (ParseIntLiteral(text, true, i, u)) {
      n->is_uint = true;
      n->u = u;
    }
    if (ParseIntLiteral(text, false, i, u)) {
      n->is_int = true;
      n->i = i;
      // "-0" fails the unsigned parse because of its sign, yet zero is a valid unsigned value.
      if (i == 0) {
        n->is_uint = true;
        n->u = 0;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->f = static_cast<double>(n->i);
    } else if (n->is_uint) {
      n->is_float = true;
      n->f = static_cast<double>(n->u);
    } else {
      double f;
      if (ParseFloatLiteral(text, f)) {
        // Only integers too large for 64 bits should not slip through as floats:
        // 18446744073709551617 would silently become 2^64.
        if (text.find_first_of(".eEpP") == std::string_view::npos) Errorf("integer overflow: " + format::Quote(text));
        n->is_float = true;
        n->f = f;
        // The range is checked before the cast, because converting a double that does not fit is
        // undefined behaviour. The upper bound is 2^63 itself and therefore excluded. Casting back
        // tells whole numbers apart: 1.5 becomes 1 and does not match.
        if (std::isfinite(f) && f >= -9.2233720368547758e18 && f < 9.2233720368547758e18 &&
            static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->i = static_cast<int64_t>(f);
        }
        if (std::isfinite(f) && f >= 0 && f < 1.8446744073709552e19 &&
            static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->u = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) Errorf("illegal number syntax: " + format::Quote(text));
    // The value an interface{} argument gets.
    bool hexint = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                  text.find_first_of("pP") == std::string_view::npos;
    if (n->is_float && !hexint && text.find_first_of(".eEpP") != std::string_view::npos) {
      n->constant = Value(n->f);
    } else if (n->is_int) {
      n->constant = Value::Int(n->i);
    } else if (n->is_uint) {
      // A value such as 9223372036854775808 fits only the unsigned form. The message is stored and
      // not thrown, so the literal still parses and u holds its value.
      n->constant_error = text.empty() ? "" : std::string(text) + " overflows int";
    }
    return n;
  }
};

}  // namespace

errors::Result<void> ParseInto(std::string_view name, std::string_view text,
                               const std::function<bool(std::string_view)>& has_function, TreeSet& set) {
  // The trees share this copy of the source, so Tree::Location keeps working after the caller's
  // text is gone.
  auto src = std::make_shared<const std::string>(text);
  std::vector<Item> items = Lex(*src);
  // Copies the map but shares the trees in it. Parsing only adds or replaces entries, so an error
  // halfway leaves the caller's set as it was.
  TreeSet staged = set;
  Parser p(name, src, items, has_function, staged);
  try {
    p.ParseTop(name);
  } catch (const ParseError& e) {
    return errors::Fail(Error::New(e.msg));
  }
  set = std::move(staged);
  return errors::Ok();
}

}  // namespace vexo::texttemplate
