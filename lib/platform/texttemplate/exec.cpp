/*
 * Renders parsed template trees to text by walking their nodes recursively. ExecuteTemplate opens
 * a render scope and starts a State on the chosen tree; Walk handles the statement nodes, and
 * EvalPipeline runs commands from left to right, handing each result to the next as its last
 * argument. A nested template call gets a new State with its own variables, but it writes into the
 * same output string and measures stack use from the same base address. Evaluation errors travel
 * as exceptions and become failed Results in ExecuteTemplate, so text rendered before the failure
 * is not returned.
 */
#include <exception>

#include "lib/platform/format/format.h"
#include "lib/platform/texttemplate/internal.h"
#include "lib/platform/texttemplate/template.h"

namespace vexo::texttemplate {

// ---- Template --------------------------------------------------------------

Template::Template(std::string name) : name_(std::move(name)) {}

// Merges into the functions already registered; a repeated name replaces the earlier entry.
// Returns the template itself so that calls can be chained.
Template& Template::Funcs(const FuncMap& funcs) {
  for (const auto& [k, f] : funcs) funcs_[k] = f;
  return *this;
}

// Registered functions are searched before the builtins, so they can shadow them. The flag matters
// to EvalCall, which short-circuits "and" and "or" only for the builtin versions. It is left unset
// when nullptr is returned, so read it only after a hit.
const Function* Template::FindFunction(std::string_view name, bool& builtin) const {
  auto it = funcs_.find(name);
  if (it != funcs_.end()) {
    builtin = false;
    return &it->second;
  }
  const FuncMap& b = internal::Builtins();
  auto jt = b.find(name);
  if (jt != b.end()) {
    builtin = true;
    return &jt->second;
  }
  return nullptr;
}

// The returned pointer is owned by trees_; callers must not delete it or keep it past the life of
// its entry.
const Tree* Template::Lookup(std::string_view name) const {
  auto it = trees_.find(name);
  return it == trees_.end() ? nullptr : it->second.get();
}

// The predicate handed to the parser sees the functions registered so far, so Funcs has to come
// first for its names to be known here. Execution looks each name up again, and therefore uses
// whatever function is registered at that time.
errors::Result<void> Template::Parse(std::string_view text) {
  auto has = [this](std::string_view n) {
    bool b;
    return FindFunction(n, b) != nullptr;
  };
  return ParseInto(name_, text, has, trees_);
}

namespace {

// Carries a finished message from Errorf up to ExecuteTemplate. It does not derive from
// std::exception, so the handler around function calls that catches that type does not wrap it a
// second time.
struct ExecError {
  std::string msg;
};

// Tells the enclosing nodes how a body ended. A list stops at the first result that is not Normal
// and passes it up, if and with hand it on unchanged, and range consumes it.
enum class Flow { Normal, Break, Continue };

// Spells the parameter type the way Go prints it, for use in error messages.
std::string ParamName(Param p) {
  switch (p) {
    case Param::Any: return "interface {}";
    case Param::Raw: return "reflect.Value";
    case Param::String: return "string";
    case Param::Int: return "int";
    case Param::Uint32: return "uint32";
    case Param::Float64: return "float64";
    case Param::Bool: return "bool";
    case Param::Map: return "map[string]interface {}";
    case Param::List: return "[]interface {}";
    case Param::Time: return "time.Time";
    case Param::Cert: return "sprig.certificate";
  }
  return "interface {}";
}

// Types must match exactly, with no numeric conversion: an Int value is refused for a Float64
// parameter. Untyped literals are more flexible, but EvalArg deals with those before this check
// could apply.
bool Accepts(Param p, const Value& v) {
  switch (p) {
    case Param::Any:
    case Param::Raw: return true;
    case Param::String: return v.type() == GoType::String;
    case Param::Int: return v.type() == GoType::Int;
    case Param::Uint32: return v.type() == GoType::Uint32;
    case Param::Float64: return v.type() == GoType::Float64;
    case Param::Bool: return v.type() == GoType::Bool;
    case Param::Map: return v.type() == GoType::MapIface;
    case Param::List: return v.type() == GoType::ListIface;
    case Param::Time: return v.type() == GoType::Time;
    case Param::Cert: return v.type() == GoType::Cert;
  }
  return false;
}

bool CanBeNil(Param p) { return p == Param::Any || p == Param::Map || p == Param::List; }

// A call's steps: one, and more for large arguments, which most functions walk
// whole (hashing a long text or searching a long list a thousand times over is
// as much work as a thousand-fold loop).
uint64_t CallCost(const Args& argv) {
  uint64_t cost = 1;
  for (const auto& a : argv) {
    // Integer division lets small arguments ride free: a string shorter than kArgBytesPerStep adds
    // 0, and one of twice that length adds 2. Only the top-level length counts, not the size of
    // nested values.
    if (a.kind() == Kind::String) cost += a.Len() / internal::kArgBytesPerStep;
    else if (a.kind() == Kind::List || a.kind() == Kind::Map) cost += a.Len() / internal::kArgItemsPerStep;
  }
  return cost;
}

// Execution state for one template invocation. The variables and current node belong to this
// object, while the output is a reference shared with the invocations above and below it.
class State {
 public:
  State(const Template& t, const Tree* tree, std::string& out, size_t out_limit, int depth, const char* stack_base)
      : tmpl_(t), tree_(tree), out_(out), out_limit_(out_limit), depth_(depth), stack_base_(stack_base) {}

  Flow Walk(const Value& dot, const Node* node) {
    At(node);
    CheckStack();
    switch (node->type) {
      case NodeType::Action: {
        auto* a = static_cast<const ActionNode*>(node);
        Value v = EvalPipeline(dot, a->pipe.get());
        // A pipeline that declares or assigns variables prints nothing; its value has already been
        // stored by EvalPipeline.
        if (a->pipe->decl.empty()) {
          // Evaluating the pipeline moved node_ to some inner node, so it is set back to the
          // action.
          At(node);
          if (v.IsString()) Emit(v.AsString());
          else Emit(Print(v));
        }
        return Flow::Normal;
      }
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      case NodeType::Comment: return Flow::Normal;
      case NodeType::If:
      case NodeType::With: return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::List:
        for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
          Flow f = Walk(dot, n.get());
          // Break and Continue skip the remaining siblings, so nothing after them in this list is
          // rendered.
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Range: return WalkRange(dot, static_cast<const BranchNode*>(node));
      case NodeType::Template: WalkTemplate(dot, static_cast<const TemplateNode*>(node)); return Flow::Normal;
      case NodeType::Text:
        Emit(static_cast<const TextNode*>(node)->text);
        return Flow::Normal;
      default: Errorf("unknown node: " + node->String());
    }
  }

  void PushVar(std::string name, Value v) { vars_.emplace_back(std::move(name), std::move(v)); }

 private:
  const Template& tmpl_;
  const Tree* tree_;
  std::string& out_;
  size_t out_limit_;
  int depth_;
  // Address of a local in ExecuteTemplate's frame, passed down unchanged so that nested templates
  // count against the same stack budget.
  const char* stack_base_;
  const Node* node_ = nullptr;

  // Estimates stack use from the distance between the base address and a local of this frame,
  // which relies on a stack growing towards lower addresses. Both Walk and EvalPipeline call it,
  // because deep nesting can come from statements or from parenthesized pipelines.
  void CheckStack() {
    char here;
    if (stack_base_ - &here > static_cast<std::ptrdiff_t>(kStackBudget)) Errorf("template nesting exceeds the stack budget");
  }
  // A scope stack with the innermost variable last. Lookups run from the back, so an inner
  // declaration hides an outer one of the same name, and leaving a scope means truncating to a
  // saved size.
  std::vector<std::pair<std::string, Value>> vars_;

  void At(const Node* n) { node_ = n; }

  // The rendered text is checked before it grows, so that it never holds more than
  // its limit (and, growing by doubling, about twice that).
  void CheckOutput(size_t more) {
    // Filling the limit exactly is allowed: with a limit of 100 and 90 bytes written, 10 more pass
    // and 11 throw. The exception is not an ExecError, so ExecuteTemplate can report it
    // differently.
    if (out_.size() + more > out_limit_) {
      throw internal::LimitExceeded{"template: rendered text exceeds the limit of " + internal::SizeText(out_limit_)};
    }
  }
  void Emit(std::string_view text) {
    CheckOutput(text.size());
    out_ += text;
  }

  // Adds the template name and, once a node has been recorded, its location and source text. The
  // message is only as precise as the last At call, which is why the methods here update node_
  // before work that can fail.
  [[noreturn]] void Errorf(const std::string& msg) {
    std::string name = tree_->name;
    if (node_ == nullptr) throw ExecError{"template: " + name + ": " + msg};
    throw ExecError{"template: " + tree_->Location(*node_) + ": executing " + format::Quote(name) + " at <" +
                    node_->String() + ">: " + msg};
  }

  Flow WalkIfOrWith(const Value& dot, const BranchNode* n) {
    // Taken before the pipeline runs, so that a variable declared in the condition is visible in
    // both branches and disappears with them.
    size_t mark = vars_.size();
    Value val = EvalPipeline(dot, n->pipe.get());
    bool truth = Truth(val);
    Flow f = Flow::Normal;
    if (truth) {
      // Only the taken branch of a with gets the value as its new dot; if and the else branch keep
      // the outer one.
      f = Walk(n->type == NodeType::With ? val : dot, n->list.get());
    } else if (n->else_list) {
      f = Walk(dot, n->else_list.get());
    }
    vars_.resize(mark);
    return f;
  }

  // Uses two marks: mark0 lies below the loop variables and mark above them. Truncating to mark
  // after each pass drops what the body declared but keeps the loop variables, and truncating to
  // mark0 at the end removes those too.
  Flow WalkRange(const Value& dot, const BranchNode* r) {
    At(r);
    size_t mark0 = vars_.size();
    Value val = EvalPipeline(dot, r->pipe.get());
    size_t mark = vars_.size();
    const auto& decl = r->pipe->decl;
    // Runs the body once and returns false only on Break, so Continue moves on to the next
    // element. EvalPipeline has already pushed the declared variables in order, holding the whole
    // collection, and each pass overwrites them. For two variables over a list starting with "a",
    // the slot at size - 2 receives 0 and the last slot receives "a"; a single variable receives
    // the element.
    auto one = [&](const Value& index, const Value& elem) -> bool {
      if (!decl.empty()) {
        if (r->pipe->is_assign) {
          SetVar(decl[0]->ident[0], decl.size() > 1 ? index : elem);
        } else {
          vars_[vars_.size() - 1].second = elem;
        }
      }
      if (decl.size() > 1) {
        if (r->pipe->is_assign) SetVar(decl[1]->ident[0], elem);
        else vars_[vars_.size() - 2].second = index;
      }
      // Charged before the body, so that a loop with an empty body still uses up steps.
      internal::Spend(1);
      Flow f = Walk(elem, r->list.get());
      vars_.resize(mark);
      return f != Flow::Break;
    };
    bool ran = false;
    switch (val.kind()) {
      case Kind::List: {
        const List& l = val.AsList();
        if (l.empty()) break;
        // Elements of these two list types are handed out marked as boxed, and an invalid element
        // becomes a nil value instead of staying invalid. The distinction matters in EvalField,
        // which returns nothing for an invalid receiver but fails on nil.
        bool boxed = val.type() == GoType::ListIface || val.type() == GoType::ListList;
        Value hold = val;  // keeps the list alive while the body runs
        for (size_t i = 0; i < l.size(); ++i) {
          const Value& e = l[i];
          if (!one(Value::Int(static_cast<int64_t>(i)), e.kind() == Kind::Invalid ? Value::Nil().Boxed(boxed) : e.Boxed(boxed))) break;
        }
        // Set even when the body breaks on the first element: the else branch is for empty
        // collections only.
        ran = true;
        break;
      }
      case Kind::Map: {
        if (val.Len() == 0) break;
        bool boxed = val.type() == GoType::MapIface;
        Value hold = val;
        // Iterate over a snapshot of the keys: the body may change the map.
        std::vector<std::pair<std::string, Value>> items(val.AsMap().begin(), val.AsMap().end());
        for (const auto& [k, e] : items) {
          if (!one(Value(k), e.kind() == Kind::Invalid ? Value::Nil().Boxed(boxed) : e.Boxed(boxed))) break;
        }
        ran = true;
        break;
      }
      // Also covers nil, which EvalPipeline turns into an invalid value, so ranging over it
      // behaves like an empty list and takes the else branch.
      case Kind::Invalid: break;
      default: Errorf("range can't iterate over " + Print(val));
    }
    if (!ran && r->else_list) {
      vars_.resize(mark);
      Walk(dot, r->else_list.get());
    }
    vars_.resize(mark0);
    return Flow::Normal;
  }

  // The callee starts with a single variable, "$", bound to the argument, so it cannot see or
  // assign the caller's variables. Its resulting Flow is dropped, which keeps a break inside the
  // callee from ending a loop in the caller. Without a pipeline the callee's dot is an invalid
  // value.
  void WalkTemplate(const Value& dot, const TemplateNode* t) {
    At(t);
    const Tree* tree = tmpl_.Lookup(t->name);
    if (tree == nullptr) Errorf("template " + format::Quote(t->name) + " not defined");
    // The outermost State has depth 0, so if the maximum were 3, States at depths 0 to 2 could
    // call a template and the one at depth 3 would fail.
    if (depth_ >= kMaxTemplateDepth) Errorf("exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
    internal::Spend(1);
    Value d = EvalPipeline(dot, t->pipe.get());
    State s(tmpl_, tree, out_, out_limit_, depth_ + 1, stack_base_);
    s.vars_.emplace_back("$", d);
    s.Walk(d, tree->root.get());
  }

  // Overwrites the innermost variable of that name and never creates one, so assigning to an
  // undeclared name is an error.
  void SetVar(const std::string& name, const Value& v) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    Errorf("undefined variable: " + name);
  }

  // The reference points into vars_ and is invalidated when the vector grows or is truncated; copy
  // the value before evaluating anything else.
  const Value& VarValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    Errorf("undefined variable: " + name);
  }

 public:
  // Returns an invalid value for a null pipe. Variables pushed here outlive the call on purpose:
  // the enclosing if, with or range truncates them, and at the top level of a template they last
  // until its State ends.
  Value EvalPipeline(const Value& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return Value();
    At(pipe);
    CheckStack();
    Value value;
    bool has_final = false;
    for (const auto& cmd : pipe->cmds) {
      // The previous result is passed by pointer, null for the first command so that it is not
      // taken for a piped argument. The pointer stays good because value is overwritten only after
      // the call has returned.
      value = EvalCommand(dot, cmd.get(), has_final ? &value : nullptr);
      has_final = true;
      // Normalizes each intermediate result: nil becomes invalid and boxed values are unboxed, so
      // later commands and declared variables get the concrete type.
      if (value.kind() == Kind::Nil) value = Value();
      else if (value.boxed()) value = value.Boxed(false);
    }
    for (const auto& v : pipe->decl) {
      if (pipe->is_assign) SetVar(v->ident[0], value);
      else PushVar(v->ident[0], value);
    }
    return value;
  }

 private:
  // args[0] is the operand itself, so real arguments start at the second entry; a piped value
  // counts as an argument too.
  void NotAFunction(const std::vector<NodePtr>& args, const Value* final) {
    if (args.size() > 1 || final != nullptr) Errorf("can't give argument to non-function " + args[0]->String());
  }

  // The first switch takes the node kinds that evaluate further, of which fields, chains,
  // functions and variables may receive arguments. What remains are plain operands, for which
  // arguments are rejected before the value is produced.
  Value EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final) {
    const Node* first = cmd->args[0].get();
    switch (first->type) {
      case NodeType::Field: return EvalFieldNode(dot, static_cast<const FieldNode*>(first), cmd->args, final);
      case NodeType::Chain: return EvalChainNode(dot, static_cast<const ChainNode*>(first), cmd->args, final);
      case NodeType::Identifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, cmd->args, final);
      case NodeType::Pipe:
        NotAFunction(cmd->args, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::Variable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), cmd->args, final);
      default: break;
    }
    At(first);
    NotAFunction(cmd->args, final);
    switch (first->type) {
      case NodeType::Bool: return Value(static_cast<const BoolNode*>(first)->value);
      case NodeType::Dot: return dot;
      case NodeType::Nil: Errorf("nil is not a command");
      case NodeType::Number: return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::String: return static_cast<const StringNode*>(first)->text;
      default: break;
    }
    Errorf("can't evaluate command " + format::Quote(first->String()));
  }

  // A constant that could not be represented carries its error in the node, and it is raised only
  // if the constant is actually evaluated.
  Value IdealConstant(const NumberNode* n) {
    At(n);
    if (!n->constant_error.empty()) Errorf(n->constant_error);
    return n->constant;
  }

  Value EvalFieldNode(const Value& dot, const FieldNode* f, const std::vector<NodePtr>& args, const Value* final) {
    At(f);
    return EvalFieldChain(dot, dot, f, f->ident, 0, args, final);
  }

  Value EvalChainNode(const Value& dot, const ChainNode* c, const std::vector<NodePtr>& args, const Value* final) {
    At(c);
    if (c->node->type == NodeType::Nil) Errorf("indirection through explicit nil in " + c->String());
    // Raw skips type conversion and checks, so the chain starts from the value exactly as
    // evaluated.
    Value pipe = EvalArg(dot, Param::Raw, c->node.get());
    return EvalFieldChain(dot, pipe, c, c->field, 0, args, final);
  }

  Value EvalVariableNode(const Value& dot, const VariableNode* v, const std::vector<NodePtr>& args,
                         const Value* final) {
    At(v);
    Value value = VarValue(v->ident[0]);
    if (v->ident.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    // Starts at index 1 because ident[0] is the variable's own name and the rest are fields.
    return EvalFieldChain(dot, value, v, v->ident, 1, args, final);
  }

  // Resolves the names from left to right, feeding each result in as the next receiver. Only the
  // last name gets the arguments: for the names a, b, c with an argument x, a and b are evaluated
  // bare and c is called with x. The list from index from onwards must not be empty.
  Value EvalFieldChain(const Value& dot, Value receiver, const Node* node, const std::vector<std::string>& ident,
                       size_t from, const std::vector<NodePtr>& args, const Value* final) {
    static const std::vector<NodePtr> kNoArgs;
    size_t n = ident.size();
    for (size_t i = from; i + 1 < n; ++i) receiver = EvalField(dot, ident[i], node, kNoArgs, nullptr, receiver);
    return EvalField(dot, ident[n - 1], node, args, final, receiver);
  }

  Value EvalField(const Value& dot, const std::string& name, const Node* node, const std::vector<NodePtr>& args,
                  const Value* final, const Value& receiver) {
    // An invalid receiver yields another invalid value, so a missing map key followed by more
    // names gives nothing instead of an error. A key that is present but holds nil does fail at
    // the next name.
    if (!receiver.IsValid()) return Value();
    if (receiver.kind() == Kind::Nil) Errorf("nil pointer evaluating " + StaticTypeName(receiver) + "." + name);
    // Methods are tried before fields and map keys, so a method hides an entry of the same name.
    // The false argument marks it as not builtin, which keeps a method called "and" or "or" out of
    // the short-circuit path.
    if (const FuncMap* methods = internal::MethodsFor(receiver.type())) {
      auto it = methods->find(name);
      if (it != methods->end()) return EvalCall(dot, it->second, false, node, name, args, final, &receiver);
    }
    bool has_args = args.size() > 1 || final != nullptr;
    // Semver values are excluded, so only their methods are reachable and any other name ends in
    // the error below.
    if (receiver.kind() == Kind::Record && receiver.type() != GoType::Semver) {
      if (const Value* f = receiver.AsRecord().Field(name)) {
        if (has_args) Errorf(name + " has arguments but cannot be invoked as function");
        return *f;
      }
    } else if (receiver.kind() == Kind::Map) {
      if (has_args) Errorf(name + " is not a method but has arguments");
      const Map& m = receiver.AsMap();
      auto it = m.find(name);
      if (it == m.end()) return Value();
      const Value& e = it->second;
      bool boxed = receiver.type() == GoType::MapIface;
      if (e.kind() == Kind::Invalid) return Value::Nil().Boxed(boxed);
      return e.Boxed(boxed);
    }
    Errorf("can't evaluate field " + name + " in type " + StaticTypeName(receiver));
  }

  Value EvalFunction(const Value& dot, const IdentifierNode* id, const Node* cmd, const std::vector<NodePtr>& args,
                     const Value* final) {
    At(id);
    bool builtin = false;
    const Function* f = tmpl_.FindFunction(id->ident, builtin);
    if (f == nullptr) Errorf(format::Quote(id->ident) + " is not a defined function");
    return EvalCall(dot, *f, builtin, cmd, id->ident, args, final, nullptr);
  }

  // Checks the argument count, evaluates and type-checks the arguments, charges their cost and
  // then calls the function. all_args[0] is the function's own node and is not counted; neither is
  // a method receiver, which goes in front of argv without a matching entry in params.
  Value EvalCall(const Value& dot, const Function& fn, bool builtin, const Node* node, const std::string& name,
                 const std::vector<NodePtr>& all_args, const Value* final, const Value* receiver) {
    size_t nargs = all_args.empty() ? 0 : all_args.size() - 1;
    const auto& params = fn.sig.params;
    size_t num_in = nargs + (final ? 1 : 0);
    size_t num_fixed = nargs;
    if (fn.sig.variadic) {
      // The last parameter gives the type of each extra argument. With parameters String and
      // variadic Any, a call with "a", 1 and 2 has one fixed argument, and 1 and 2 are both
      // checked as Any.
      num_fixed = params.size() - 1;
      if (num_in < num_fixed)
        Errorf("wrong number of args for " + name + ": want at least " + std::to_string(params.size() - 1) + " got " +
               std::to_string(nargs));
    } else if (num_in != params.size()) {
      Errorf("wrong number of args for " + name + ": want " + std::to_string(params.size()) + " got " +
             std::to_string(num_in));
    }
    auto arg_node = [&](size_t i) { return all_args[i + 1].get(); };

    // Evaluates arguments one at a time and returns the first that settles the result, a false one
    // for "and" or a true one for "or", leaving later arguments unevaluated. If none does, the
    // piped value is returned, or the last argument when nothing was piped.
    if (builtin && (name == "and" || name == "or")) {
      Value v;
      bool is_or = name == "or";
      for (size_t i = 0; i < nargs; ++i) {
        v = EvalArg(dot, Param::Raw, arg_node(i));
        if (Truth(v) == is_or) return v;
      }
      if (final) v = *final;
      return v;
    }

    Args argv;
    argv.reserve(num_in + 1);
    if (receiver) argv.push_back(*receiver);
    size_t i = 0;
    // Stops at nargs as well, because a piped value may fill the last fixed parameter and has no
    // node to evaluate.
    for (; i < num_fixed && i < nargs; ++i) argv.push_back(EvalArg(dot, params[i], arg_node(i)));
    if (fn.sig.variadic) {
      Param et = params.back();
      for (; i < nargs; ++i) argv.push_back(EvalArg(dot, et, arg_node(i)));
    }
    if (final) {
      Param t = params.empty() ? Param::Any : params.back();
      // Finds the parameter the piped value lands on. For parameters String and variadic Any with
      // only a piped value, num_in - 1 is 0, below the one fixed parameter, so it is checked as
      // String; with one explicit argument before it, it falls in the variadic part and is checked
      // as Any.
      if (!fn.sig.variadic || num_in - 1 < num_fixed) t = params[num_in - 1];
      argv.push_back(ValidateType(*final, t));
    }
    // Charged once the argument sizes are known and before the function starts its work.
    internal::Spend(CallCost(argv));
    errors::Result<Value> r;
    try {
      r = fn.fn(argv);
    } catch (const ExecError&) {
      throw;
    } catch (const std::exception& e) {
      // Turns a standard exception from the function into a failed result, so that it gets the
      // same "error calling" message as a returned error.
      r = errors::Fail(Error::New(e.what()));
    }
    if (!r) {
      // Evaluating the arguments moved node_, so the error is pointed back at the call.
      At(node);
      Errorf("error calling " + name + ": " + r.error().What());
    }
    return std::move(*r);
  }

  // Fits a runtime value to a parameter type. An invalid value becomes nil for Any and an empty
  // map or list for those types, and is an error for the rest. Any keeps the boxed mark; concrete
  // types lose it.
  Value ValidateType(const Value& v, Param t) {
    if (t == Param::Raw) return v;
    if (!v.IsValid()) {
      if (t == Param::Any) return Value::Nil();
      if (t == Param::Map) return Value(Map{});
      if (t == Param::List) return Value(List{});
      Errorf("invalid value; expected " + ParamName(t));
    }
    if (Accepts(t, v)) return t == Param::Any ? v : v.Boxed(false);
    if (v.kind() == Kind::Nil) Errorf("wrong type for value; expected " + ParamName(t) + "; got interface {}");
    Errorf("wrong type for value; expected " + ParamName(t) + "; got " + TypeName(v));
  }

  // Nodes that compute something are evaluated and then checked by ValidateType. Literals are
  // instead read according to the wanted type, so one number literal can serve as Int, Uint32 or
  // Float64 if the parser flagged it as fitting.
  Value EvalArg(const Value& dot, Param t, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::Dot: return ValidateType(dot, t);
      case NodeType::Nil:
        if (t == Param::Raw || CanBeNil(t)) {
          // A literal nil becomes an empty container here, so functions taking a map or list need
          // not handle nil.
          if (t == Param::Map) return Value(Map{});
          if (t == Param::List) return Value(List{});
          return Value::Nil();
        }
        Errorf("cannot assign nil to " + ParamName(t));
      case NodeType::Field: {
        static const std::vector<NodePtr> kNone;
        return ValidateType(EvalFieldNode(dot, static_cast<const FieldNode*>(n), kNone, nullptr), t);
      }
      case NodeType::Variable: {
        static const std::vector<NodePtr> kNone;
        return ValidateType(EvalVariableNode(dot, static_cast<const VariableNode*>(n), kNone, nullptr), t);
      }
      case NodeType::Pipe: return ValidateType(EvalPipeline(dot, static_cast<const PipeNode*>(n)), t);
      case NodeType::Identifier: {
        static const std::vector<NodePtr> kNone;
        // A function name used as an argument is called with no arguments of its own; passing it
        // some takes a nested pipeline.
        return ValidateType(EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, kNone, nullptr), t);
      }
      case NodeType::Chain: {
        static const std::vector<NodePtr> kNone;
        return ValidateType(EvalChainNode(dot, static_cast<const ChainNode*>(n), kNone, nullptr), t);
      }
      default: break;
    }
    switch (t) {
      case Param::Bool:
        if (n->type == NodeType::Bool) return Value(static_cast<const BoolNode*>(n)->value);
        Errorf("expected bool; found " + n->String());
      case Param::Float64:
        if (n->type == NodeType::Number && static_cast<const NumberNode*>(n)->is_float)
          return Value(static_cast<const NumberNode*>(n)->f);
        Errorf("expected float; found " + n->String());
      case Param::Int:
        if (n->type == NodeType::Number && static_cast<const NumberNode*>(n)->is_int)
          return Value::Int(static_cast<const NumberNode*>(n)->i);
        Errorf("expected integer; found " + n->String());
      case Param::Uint32:
        if (n->type == NodeType::Number && static_cast<const NumberNode*>(n)->is_uint) {
          uint64_t u = static_cast<const NumberNode*>(n)->u;
          // 4294967295 is the largest value accepted; 4294967296 is reported as an overflow
          // instead of being truncated.
          if (u > 0xFFFFFFFFu) Errorf("overflow: " + n->String());
          return Value::Uint(u, GoType::Uint32);
        }
        Errorf("expected unsigned integer; found " + n->String());
      case Param::String:
        if (n->type == NodeType::String) return static_cast<const StringNode*>(n)->text;
        Errorf("expected string; found " + n->String());
      case Param::Any:
      case Param::Raw:
        switch (n->type) {
          case NodeType::Bool: return Value(static_cast<const BoolNode*>(n)->value);
          case NodeType::Number: return IdealConstant(static_cast<const NumberNode*>(n));
          case NodeType::String: return static_cast<const StringNode*>(n)->text;
          default: break;
        }
        break;
      default: break;
    }
    Errorf("can't handle " + n->String() + " for arg of type " + ParamName(t));
  }
};

}  // namespace

// Runs with a background context and a zero deadline; the other limits keep their defaults, so the
// output size is still bounded.
errors::Result<std::string> Template::ExecuteTemplate(std::string_view name, const Value& data) const {
  Limits limits;
  limits.deadline = std::chrono::milliseconds(0);
  return ExecuteTemplate(name, data, Context::Background(), limits);
}

errors::Result<std::string> Template::ExecuteTemplate(std::string_view name, const Value& data, const Context& ctx,
                                                      const Limits& limits) const {
  const Tree* tree = Lookup(name);
  if (tree == nullptr || tree->root == nullptr) {
    // The template's own name gets a different message, since the object exists and merely has no
    // usable tree.
    if (name == name_) {
      return errors::Fail(Error::New("template: " + std::string(name) + ": " + format::Quote(name) +
                                     " is an incomplete or empty template"));
    }
    return errors::Fail(Error::New("template: no template " + format::Quote(name) + " associated with template " +
                                   format::Quote(name_)));
  }
  std::string out;
  char base;
  // Created before the try block so that it covers the whole render, and destroyed on each way
  // out, including the error returns.
  internal::RenderScope scope(ctx, limits);
  try {
    State s(*this, tree, out, limits.output_bytes, 0, &base);
    // "$" must be pushed before walking; it is the first entry in vars_ and stays bound to the
    // root data unless the template assigns or redeclares it.
    s.PushVar("$", data);
    s.Walk(data, tree->root.get());
  } catch (const ExecError& e) {
    return errors::Fail(Error::New(e.msg));
  } catch (const internal::LimitExceeded& e) {
    // A finished context gives a plain error. Otherwise a limit was hit, and the LimitError
    // payload lets callers tell that apart from a faulty template.
    if (ctx.Done()) return errors::Fail(Error::New(e.msg));
    return errors::Fail(Error::WithPayload(e.msg, LimitError{}));
  }
  return out;
}

errors::Result<std::string> Template::Execute(const Value& data) const { return ExecuteTemplate(name_, data); }

errors::Result<std::string> Template::Execute(const Value& data, const Context& ctx, const Limits& limits) const {
  return ExecuteTemplate(name_, data, ctx, limits);
}

}  // namespace vexo::texttemplate
