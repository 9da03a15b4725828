// Lexer and parse tree of the template action language ("{{ }}" actions with
// pipelines, control structures and template definitions).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/errors/error.h"
#include "lib/platform/texttemplate/value.h"

namespace vexo::texttemplate {

// Stack that parsing or rendering may use for nesting (deep recursion through
// "template" takes about 1.5 KiB a level in optimised builds). Sanitizer builds
// use frames several times larger, and their threads' stacks are as large as ever,
// so they get more room to reach the same depth limits.
#if defined(__SANITIZE_ADDRESS__) || defined(VEXO_ASAN_BUILD)
#define VEXO_TT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXO_TT_SANITIZED 1
#endif
#endif
#ifdef VEXO_TT_SANITIZED
inline constexpr size_t kStackBudget = 6 * 1024 * 1024;
#else
inline constexpr size_t kStackBudget = 2 * 1024 * 1024;
#endif

enum class ItemType : uint8_t {
  Error,
  Bool,
  Char,
  CharConstant,
  Comment,
  Complex,
  Assign,
  Declare,
  EOF_,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  // keywords
  Keyword,
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Item {
  ItemType type;
  size_t pos;
  int line;
  std::string val;  // the item's source text (or an error message)
};

// Splits a template text into items; the last one is EOF or an Error.
std::vector<Item> Lex(std::string_view input);

enum class NodeType : uint8_t {
  Text,
  Action,
  Bool,
  Chain,
  Command,
  Dot,
  Field,
  Identifier,
  If,
  List,
  Nil,
  Number,
  Pipe,
  Range,
  String,
  Template,
  Variable,
  With,
  Comment,
  Break,
  Continue,
  Else,  // parse-time only
  End,   // parse-time only
};

struct Tree;

struct Node {
  NodeType type;
  size_t pos = 0;
  int line = 0;
  const Tree* tree = nullptr;
  explicit Node(NodeType t) : type(t) {}
  virtual ~Node() = default;
  virtual void WriteTo(std::string& sb) const = 0;
  std::string String() const {
    std::string s;
    WriteTo(s);
    return s;
  }
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  std::vector<NodePtr> nodes;
  ListNode() : Node(NodeType::List) {}
  void WriteTo(std::string& sb) const override;
};

struct TextNode : Node {
  std::string text;
  TextNode() : Node(NodeType::Text) {}
  void WriteTo(std::string& sb) const override;
};

struct CommentNode : Node {
  std::string text;
  CommentNode() : Node(NodeType::Comment) {}
  void WriteTo(std::string& sb) const override { sb += "{{" + text + "}}"; }
};

struct VariableNode : Node {
  std::vector<std::string> ident;  // "$x", then fields
  VariableNode() : Node(NodeType::Variable) {}
  void WriteTo(std::string& sb) const override;
};

struct CommandNode;
struct PipeNode : Node {
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  PipeNode() : Node(NodeType::Pipe) {}
  void WriteTo(std::string& sb) const override;
};

struct CommandNode : Node {
  std::vector<NodePtr> args;
  CommandNode() : Node(NodeType::Command) {}
  void WriteTo(std::string& sb) const override;
};

struct ActionNode : Node {
  std::unique_ptr<PipeNode> pipe;
  ActionNode() : Node(NodeType::Action) {}
  void WriteTo(std::string& sb) const override;
};

struct IdentifierNode : Node {
  std::string ident;
  IdentifierNode() : Node(NodeType::Identifier) {}
  void WriteTo(std::string& sb) const override { sb += ident; }
};

struct DotNode : Node {
  DotNode() : Node(NodeType::Dot) {}
  void WriteTo(std::string& sb) const override { sb += '.'; }
};

struct NilNode : Node {
  NilNode() : Node(NodeType::Nil) {}
  void WriteTo(std::string& sb) const override { sb += "nil"; }
};

struct FieldNode : Node {
  std::vector<std::string> ident;
  FieldNode() : Node(NodeType::Field) {}
  void WriteTo(std::string& sb) const override;
};

struct ChainNode : Node {
  NodePtr node;
  std::vector<std::string> field;
  ChainNode() : Node(NodeType::Chain) {}
  void WriteTo(std::string& sb) const override;
};

struct BoolNode : Node {
  bool value = false;
  BoolNode() : Node(NodeType::Bool) {}
  void WriteTo(std::string& sb) const override { sb += value ? "true" : "false"; }
};

struct NumberNode : Node {
  bool is_int = false, is_uint = false, is_float = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;
  Value constant;  // the value an interface{} argument receives (int or float64)
  std::string constant_error;
  NumberNode() : Node(NodeType::Number) {}
  void WriteTo(std::string& sb) const override { sb += text; }
};

struct StringNode : Node {
  std::string quoted;
  Value text;  // the unquoted string
  StringNode() : Node(NodeType::String) {}
  void WriteTo(std::string& sb) const override { sb += quoted; }
};

struct BranchNode : Node {
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;
  explicit BranchNode(NodeType t) : Node(t) {}
  void WriteTo(std::string& sb) const override;
};

struct TemplateNode : Node {
  std::string name;
  std::unique_ptr<PipeNode> pipe;
  TemplateNode() : Node(NodeType::Template) {}
  void WriteTo(std::string& sb) const override;
};

struct SimpleNode : Node {  // break, continue, else, end
  explicit SimpleNode(NodeType t) : Node(t) {}
  void WriteTo(std::string& sb) const override;
};

// One parsed template body: the main text or a {{define}}/{{block}}.
struct Tree {
  std::string name;
  std::string parse_name;
  std::shared_ptr<const std::string> text;  // the source, for error positions
  std::unique_ptr<ListNode> root;
  // "template: current:3:5" for a node of this tree.
  std::string Location(const Node& n) const;
};

using TreeSet = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

// Parses `text` as the template `name`; `has_function` tells which identifiers
// are functions. Adds the main tree and every definition to `set`.
errors::Result<void> ParseInto(std::string_view name, std::string_view text,
                               const std::function<bool(std::string_view)>& has_function, TreeSet& set);

// Unquotes the three literal forms: "interpreted", `raw` and 'c'.
bool Unquote(std::string_view in, std::string& out);

}  // namespace vexo::texttemplate
