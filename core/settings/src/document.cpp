/*
 * Frees the nodes of a document whose aliases form reference loops. The destructor first checks
 * depth-first whether any collection reaches itself. Only when one does, it gathers every
 * collection reachable from the root and empties each one's entries and items, which drops the
 * pointers that keep the loop alive.
 */
#include <algorithm>
#include <unordered_set>

#include "kel/nested/document.hpp"

namespace kel::yaml {
namespace {

// Whether a node reached from `n` is one of the nodes being walked.
using NodeSet = std::unordered_set<const Node*>;

// `walking` holds the collections on the current path, so meeting one of them again means a loop.
// `done` holds those already walked without finding one, so each shared node is walked only once.
bool loops(const Node* n, NodeSet& walking, NodeSet& done) {
    if (!n || !n->is_collection()) return false;
    if (walking.count(n)) return true;
    if (done.count(n)) return false;
    walking.insert(n);
    bool found = false;
    for (const auto& e : n->entries()) found = found || loops(e.key.get(), walking, done) || loops(e.value.get(), walking, done);
    for (const auto& it : n->items()) found = found || loops(it.value.get(), walking, done);
    walking.erase(n);
    done.insert(n);
    return found;
}

void collect(const NodePtr& n, std::vector<NodePtr>& all) {
    if (!n || !n->is_collection() || std::find(all.begin(), all.end(), n) != all.end()) return;
    all.push_back(n);
    for (const auto& e : n->entries()) {
        collect(e.key, all);
        collect(e.value, all);
    }
    for (const auto& it : n->items()) collect(it.value, all);
}

}  // namespace

Document::~Document() {
    NodeSet walking, done;
    if (!loops(root.get(), walking, done)) return;
    std::vector<NodePtr> all;
    collect(root, all);
    for (auto& n : all) {
        n->entries().clear();
        n->items().clear();
    }
}

}  // namespace kel::yaml
