/*
 * A command is a handle to a shared node holding its kind and whatever that kind carries; the
 * factories fill a node first and then hand it over as const, so copies can share it. An empty
 * command has no node, and the accessors answer for it with empty values. RunNow walks a command
 * depth first and gathers the messages it yields.
 */
#include "platform/tui/cmd.h"

namespace quorvane::tui {

struct Cmd::Node {
  Kind kind = Kind::kNone;
  Func fn;
  Msg msg;
  std::chrono::milliseconds delay{0};
  std::vector<Cmd> parts;
};

namespace {

// These accessors return references, so a command without a node needs objects that outlive the
// call.
const Msg kNoMsg;
const std::vector<Cmd> kNoParts;
const Cmd::Func kNoFunc;

}  // namespace

Cmd::Cmd(Kind kind, Func fn) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  node->fn = std::move(fn);
  node_ = std::move(node);
}

Cmd::Kind Cmd::kind() const { return node_ == nullptr ? Kind::kNone : node_->kind; }

std::chrono::milliseconds Cmd::Delay() const { return node_ == nullptr ? std::chrono::milliseconds(0) : node_->delay; }

const Msg& Cmd::Message() const { return node_ == nullptr ? kNoMsg : node_->msg; }

const std::vector<Cmd>& Cmd::Parts() const { return node_ == nullptr ? kNoParts : node_->parts; }

const Cmd::Func& Cmd::Function() const { return node_ == nullptr ? kNoFunc : node_->fn; }

Cmd Quit() {
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Kind::kQuit;
  return Cmd(std::move(node));
}

Cmd Send(Msg msg) {
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Kind::kSend;
  node->msg = std::move(msg);
  return Cmd(std::move(node));
}

Cmd Tick(std::chrono::milliseconds delay, Msg msg) {
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Kind::kTick;
  node->delay = delay;
  node->msg = std::move(msg);
  return Cmd(std::move(node));
}

Cmd Batch(std::vector<Cmd> cmds) {
  // Dropping the empty commands first lets the size checks below count only those that do
  // something: {empty, Quit} becomes Quit itself, and {empty, empty} the empty command.
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) {
    return Cmd();
  }
  if (cmds.size() == 1) {
    return std::move(cmds.front());
  }
  auto node = std::make_shared<Cmd::Node>();
  node->kind = Cmd::Kind::kBatch;
  node->parts = std::move(cmds);
  return Cmd(std::move(node));
}

namespace {

void Collect(const Cmd& cmd, std::vector<Msg>& out) {
  switch (cmd.kind()) {
    case Cmd::Kind::kNone:
      return;
    case Cmd::Kind::kRun: {
      Msg m = cmd.Function()();
      if (!m.Empty()) {
        out.push_back(std::move(m));
      }
      return;
    }
    case Cmd::Kind::kSend:
    case Cmd::Kind::kTick:
      if (!cmd.Message().Empty()) {
        out.push_back(cmd.Message());
      }
      return;
    case Cmd::Kind::kQuit:
      out.push_back(QuitMsg{});
      return;
    case Cmd::Kind::kBatch:
      // Recursion keeps a nested batch in its place among the other parts. A quit is only
      // recorded, so the parts after it still run.
      for (const Cmd& part : cmd.Parts()) {
        Collect(part, out);
      }
      return;
  }
}

}  // namespace

std::vector<Msg> RunNow(const Cmd& cmd) {
  std::vector<Msg> out;
  Collect(cmd, out);
  return out;
}

}  // namespace quorvane::tui
