/*
 * Turns YAML text into a node tree in two passes over the same string. Load checks the byte size,
 * runs the parser once with a Measure handler that keeps only counts, and calls YAML::Load when
 * that pass ends normally. Measure stops the parser by throwing LimitExceeded, and Load turns this
 * and the library's own exceptions into a failed Result.
 */
#include "yaml/load.h"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>

#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelpo::yaml {

namespace {

// Has no base class, so the handlers for YAML::Exception and std::exception in Load do not match
// it.
struct LimitExceeded {
  std::string message;
};

// Walks the parse events of the first document and measures it without building anything.
class Measure final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { leaf(mark, anchor); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    leaf(mark, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The parser itself rejects an alias whose name was never defined, so a size missing here can
    // only belong to a collection that has not closed yet.
    auto it = sizes_.find(anchor);
    if (it == sizes_.end()) {
      // The anchor is still open: the alias sits inside what it names.
      throw LimitExceeded{
          fmt::format("yaml: line {}: alias refers to a node that contains it", mark.line + 1)};
    }
    add(mark, it->second);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YAML::anchor_t anchor;
    std::uint64_t size;  // expanded nodes of this collection so far, itself included
  };

  // Every node counts once toward the total as it comes (an alias as all it names); each
  // collection's size reaches its parent when it closes, for the anchors among its parents.
  void count(const YAML::Mark& mark, std::uint64_t n) {
    total_ += n;
    // Checked after each addition: an alias adds at most what was already counted, so the sum
    // stays near twice MaxNodes and cannot overflow.
    if (total_ > MaxNodes) {
      throw LimitExceeded{fmt::format("yaml: line {}: document expands to more than {} nodes",
                                      mark.line + 1, MaxNodes)};
    }
  }
  void add(const YAML::Mark& mark, std::uint64_t n) {
    count(mark, n);
    if (!stack_.empty()) stack_.back().size += n;
  }
  void leaf(const YAML::Mark& mark, YAML::anchor_t anchor) {
    add(mark, 1);
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
  }
  void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) >= MaxDepth) {
      throw LimitExceeded{fmt::format("yaml: line {}: document nested deeper than {} levels",
                                      mark.line + 1, MaxDepth)};
    }
    // Uses count and not add, because the parent receives this node in close as part of the
    // frame's size; add would give it to the parent twice.
    count(mark, 1);
    stack_.push_back({anchor, 1});
  }
  void close() {
    // The size goes to the parent but not to total_, which already has these nodes. For [1, [2,
    // 3]] the inner list closes with 3, the outer with 1 + 1 + 3 = 5, and total_ is 5 too.
    Frame frame = stack_.back();
    stack_.pop_back();
    if (frame.anchor != YAML::NullAnchor) sizes_[frame.anchor] = frame.size;
    if (!stack_.empty()) stack_.back().size += frame.size;
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::uint64_t> sizes_;
  std::uint64_t total_ = 0;
};

Error syntaxError(const YAML::Exception& e) {
  // Marks count lines from zero, hence the + 1 below; an exception without a position has a null
  // mark and gets no line.
  if (e.mark.is_null()) return Error("yaml: " + e.msg);
  return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
}

}  // namespace

Result<YAML::Node> Load(std::string_view text) {
  if (text.size() > MaxDocumentBytes) {
    return Fail(fmt::format("yaml: document larger than {} bytes", MaxDocumentBytes));
  }
  std::string owned(text);
  try {
    {
      std::istringstream in(owned);
      YAML::Parser parser(in);
      Measure measure;
      // Without a document in the text no events arrive and nothing is measured; YAML::Load then
      // gives the null node.
      parser.HandleNextDocument(measure);
    }
    return YAML::Load(owned);
  } catch (const LimitExceeded& e) {
    return Fail(e.message);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion is itself a YAML::Exception, so its handler must stand before the general one.
    // It comes from the parser's own recursion guard and is worded like Measure's depth error.
    return Fail(fmt::format("yaml: line {}: document nested deeper than {} levels", e.mark.line + 1,
                            MaxDepth));
  } catch (const YAML::Exception& e) {
    return Fail(syntaxError(e));
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace kelpo::yaml
