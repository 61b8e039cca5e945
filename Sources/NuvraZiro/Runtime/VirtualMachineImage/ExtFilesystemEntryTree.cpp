/*
 * Keeps the declared attributes of an image's entries as a tree of numbered nodes, found by
 * slash-separated relative paths. Storage owns the records and their names. children_ is a hash
 * set of node numbers that is searched by (parent, name) through ChildHash and ChildEqual, which
 * read names from Storage. Each record also links to its parent, first child and siblings, so the
 * tree can be walked and cut without the set. Extended attributes are kept apart, keyed by node,
 * and dropped with their node.
 */
#include "Runtime/VirtualMachineImage/ExtFilesystemEntryTree.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace nz {

namespace {

// The parent is mixed in so one name under different directories hashes apart; ChildHash gives a
// node and its (parent, name) key the same value, which lookup by key relies on.
std::size_t childHash(ExtFilesystemEntryTree::Node parent, std::string_view name) {
    return std::hash<std::string_view>{}(name) ^ (static_cast<std::size_t>(parent) * 0x9e3779b97f4a7c15ull);
}

}  // namespace

// Nodes and names live in fixed blocks that never move, so the tree never holds a copy of itself
// while it grows. A removed node's record serves the next node added; names are packed anew once
// the removed ones outweigh the living, so what the tree holds follows what lives in it.
struct ExtFilesystemEntryTree::Storage {
    struct Record {
        ExtFilesystemEntry entry;
        Node parent = none;
        Node firstChild = none;
        Node nextSibling = none;
        Node previousSibling = none;
        const char* name = nullptr;
        std::uint16_t nameLength = 0;
        bool declared = false;
        bool alive = true;
    };
    // Records come 8192 to a block: node 8192 is the first record of the second block.
    static constexpr std::size_t recordsPerBlock = 8192;
    static constexpr std::size_t nameBlockBytes = 1 << 20;

    std::vector<std::unique_ptr<Record[]>> records;
    std::size_t recordCount = 0;
    std::vector<Node> freeRecords;
    std::vector<std::unique_ptr<char[]>> names;
    // Starting full makes the first kept name allocate the first block.
    std::size_t nameBlockUsed = nameBlockBytes;
    std::size_t livingNameBytes = 0;

    Record& operator[](Node node) { return records[node / recordsPerBlock][node % recordsPerBlock]; }
    const Record& operator[](Node node) const { return records[node / recordsPerBlock][node % recordsPerBlock]; }
    // A node ever given, living or removed; throws for none and numbers never given.
    const Record& given(Node node) const {
        if (node >= recordCount) throw std::out_of_range("no such node in the entry tree");
        return (*this)[node];
    }
    Record& given(Node node) { return const_cast<Record&>(std::as_const(*this).given(node)); }
    std::string_view nameOf(Node node) const {
        const auto& record = (*this)[node];
        return {record.name, record.nameLength};
    }

    Node add(Node parent, std::string_view name) {
        if (name.size() > std::numeric_limits<std::uint16_t>::max()) throw std::length_error("name too long");
        // Kept first: packing the names anew must not find a half-made record.
        const auto* kept = keep(name);
        Node node;
        // A reused record is reset whole, which also marks it alive again.
        if (!freeRecords.empty()) {
            node = freeRecords.back();
            freeRecords.pop_back();
            (*this)[node] = Record{};
        } else {
            if (recordCount >= none) throw std::length_error("too many nodes");
            // A new block of records is made each time the count reaches a multiple of 8192.
            if (recordCount % recordsPerBlock == 0) records.push_back(std::make_unique<Record[]>(recordsPerBlock));
            node = static_cast<Node>(recordCount++);
        }
        auto& record = (*this)[node];
        record.parent = parent;
        record.name = kept;
        record.nameLength = static_cast<std::uint16_t>(name.size());
        livingNameBytes += name.size();
        return node;
    }

    // The record serves the next node added; its name's bytes are given up.
    void release(Node node) {
        auto& record = (*this)[node];
        record.alive = false;
        livingNameBytes -= record.nameLength;
        // The bytes stay in their block until the next packing; only the count of living bytes
        // drops.
        record.name = "";
        record.nameLength = 0;
        freeRecords.push_back(node);
    }

    // name: at most 65,535 bytes (add checks), so it always fits a block.
    const char* keep(std::string_view name) {
        if (name.empty()) return "";
        // name may lie in a block given up by packing: those live until it is copied.
        std::vector<std::unique_ptr<char[]>> givenUp;
        if (nameBlockBytes - nameBlockUsed < name.size()) {
            // Packed anew when at least half of what is held belongs to removed nodes.
            if (names.size() * nameBlockBytes >= 2 * livingNameBytes + 2 * nameBlockBytes) givenUp = pack();
            // When packing did not run or still leaves no room, a new block is started and the old
            // block's tail stays unused.
            if (nameBlockBytes - nameBlockUsed < name.size()) {
                names.push_back(std::make_unique<char[]>(nameBlockBytes));
                nameBlockUsed = 0;
            }
        }
        // givenUp is destroyed only after append has copied name, which may point into a block
        // packing gave up.
        return append(name);
    }

    const char* append(std::string_view name) {
        char* kept = names.back().get() + nameBlockUsed;
        std::memcpy(kept, name.data(), name.size());
        nameBlockUsed += name.size();
        return kept;
    }

    // Copies every living node's name into fresh blocks and answers the old ones. The fresh
    // blocks are all allocated before any name moves: a failed allocation leaves every name
    // where it was.
    std::vector<std::unique_ptr<char[]>> pack() {
        // The first pass counts blocks with the same fill rule as the second; both start full, so
        // the first name opens a block.
        std::size_t blocks = 0;
        std::size_t used = nameBlockBytes;
        forEachLivingName([&](Record& record) {
            if (nameBlockBytes - used < record.nameLength) {
                ++blocks;
                used = 0;
            }
            used += record.nameLength;
        });
        std::vector<std::unique_ptr<char[]>> fresh;
        fresh.reserve(blocks);
        for (std::size_t block = 0; block < blocks; ++block) fresh.push_back(std::make_unique<char[]>(nameBlockBytes));

        // With no named living node, blocks is 0, names becomes empty and the next keep starts a
        // block.
        auto old = std::exchange(names, std::move(fresh));
        nameBlockUsed = nameBlockBytes;
        std::size_t next = 0;
        forEachLivingName([&](Record& record) {
            if (nameBlockBytes - nameBlockUsed < record.nameLength) {
                ++next;
                nameBlockUsed = 0;
            }
            // next is raised before the first name is placed, so next - 1 is the block being
            // filled.
            char* kept = names[next - 1].get() + nameBlockUsed;
            std::memcpy(kept, record.name, record.nameLength);
            nameBlockUsed += record.nameLength;
            record.name = kept;
        });
        return old;
    }

    template <typename Visit>
    void forEachLivingName(const Visit& visit) {
        for (std::size_t node = 0; node < recordCount; ++node) {
            auto& record = (*this)[static_cast<Node>(node)];
            // Removed records and the root's empty name are skipped.
            if (record.alive && record.nameLength != 0) visit(record);
        }
    }
};

// A node hashes by its record's parent and name, so both must be unchanged while the node is in
// children_.
std::size_t ExtFilesystemEntryTree::ChildHash::operator()(Node node) const noexcept {
    return childHash((*storage)[node].parent, storage->nameOf(node));
}

std::size_t ExtFilesystemEntryTree::ChildHash::operator()(const ChildKey& key) const noexcept {
    return childHash(key.parent, key.name);
}

bool ExtFilesystemEntryTree::ChildEqual::operator()(Node left, Node right) const noexcept { return left == right; }

// A key matches the node with the same parent and the same name bytes.
bool ExtFilesystemEntryTree::ChildEqual::operator()(const ChildKey& left, Node right) const noexcept {
    return (*storage)[right].parent == left.parent && storage->nameOf(right) == left.name;
}

bool ExtFilesystemEntryTree::ChildEqual::operator()(Node left, const ChildKey& right) const noexcept {
    return (*this)(right, left);
}

ExtFilesystemEntryTree::ExtFilesystemEntryTree()
    : storage_(std::make_unique<Storage>()), children_(0, ChildHash{storage_.get()}, ChildEqual{storage_.get()}) {
    // The root is the first record, with no parent and an empty name; it is never put in
    // children_, so no name lookup finds it.
    storage_->add(none, "");
}

ExtFilesystemEntryTree::~ExtFilesystemEntryTree() = default;
ExtFilesystemEntryTree::ExtFilesystemEntryTree(ExtFilesystemEntryTree&&) noexcept = default;
ExtFilesystemEntryTree& ExtFilesystemEntryTree::operator=(ExtFilesystemEntryTree&&) noexcept = default;

ExtFilesystemEntryTree::Node ExtFilesystemEntryTree::child(Node parent, std::string_view name) const {
    const auto found = children_.find(ChildKey{parent, name});
    return found == children_.end() ? none : *found;
}

ExtFilesystemEntryTree::Node ExtFilesystemEntryTree::addChild(Node parent, std::string_view name) {
    // Adding a name already there answers the existing node, so a name never appears twice under
    // one parent.
    if (const auto existing = child(parent, name); existing != none) return existing;
    auto& storage = *storage_;
    storage.given(parent);
    const auto node = storage.add(parent, name);
    // If the set cannot take the node, its record is released so no unreachable node lingers.
    try {
        children_.insert(node);
    } catch (...) {
        storage.release(node);
        throw;
    }
    auto& record = storage[node];
    auto& above = storage[parent];
    // The new node goes to the front of the parent's children: adding a, b, c lists c, b, a.
    record.nextSibling = above.firstChild;
    if (above.firstChild != none) storage[above.firstChild].previousSibling = node;
    above.firstChild = node;
    return node;
}

void ExtFilesystemEntryTree::remove(Node node) {
    if (node == root || !contains(node)) return;
    auto& storage = *storage_;
    // Unlinked from its parent first; below it, each node goes once its children have gone.
    auto& record = storage[node];
    if (record.previousSibling != none) {
        storage[record.previousSibling].nextSibling = record.nextSibling;
    } else {
        storage[record.parent].firstChild = record.nextSibling;
    }
    if (record.nextSibling != none) storage[record.nextSibling].previousSibling = record.previousSibling;
    auto current = node;
    while (true) {
        while (storage[current].firstChild != none) current = storage[current].firstChild;
        auto& leaf = storage[current];
        // Erased from the set before release clears the name the hash reads.
        children_.erase(current);
        extendedAttributes_.erase(current);
        const auto up = leaf.parent;
        const auto next = leaf.nextSibling;
        storage.release(current);
        // The node itself was unlinked from its siblings above, so its parent's list needs no
        // change.
        if (current == node) return;
        // The parent's first child becomes the removed node's next sibling, so the list shrinks
        // from the front until the parent is a leaf too.
        storage[up].firstChild = next;
        if (next != none) storage[next].previousSibling = none;
        current = up;
    }
}

bool ExtFilesystemEntryTree::contains(Node node) const {
    return node < storage_->recordCount && (*storage_)[node].alive;
}

void ExtFilesystemEntryTree::declare(Node node, const ExtFilesystemEntry& entry) {
    auto& record = storage_->given(node);
    record.entry = entry;
    record.declared = true;
}

void ExtFilesystemEntryTree::undeclare(Node node) {
    auto& record = storage_->given(node);
    record.entry = {};
    record.declared = false;
}

const ExtFilesystemEntry* ExtFilesystemEntryTree::declaration(Node node) const {
    const auto& record = storage_->given(node);
    return record.declared ? &record.entry : nullptr;
}

bool ExtFilesystemEntryTree::isDirectory(Node node) const {
    const auto& record = storage_->given(node);
    // A node nobody declared counts as a directory, as does a declared one whose mode has the
    // directory type.
    return !record.declared || (record.entry.mode & S_IFMT) == S_IFDIR;
}

ExtFilesystemEntryTree::Node ExtFilesystemEntryTree::parent(Node node) const { return storage_->given(node).parent; }

std::string_view ExtFilesystemEntryTree::name(Node node) const {
    storage_->given(node);
    return storage_->nameOf(node);
}

ExtFilesystemEntryTree::Node ExtFilesystemEntryTree::firstChild(Node node) const {
    return storage_->given(node).firstChild;
}

ExtFilesystemEntryTree::Node ExtFilesystemEntryTree::nextSibling(Node node) const {
    return storage_->given(node).nextSibling;
}

void ExtFilesystemEntryTree::setExtendedAttributes(Node node, std::vector<ExtendedAttribute> attributes) {
    storage_->given(node);
    // An empty list removes the entry, so extendedAttributes answers null rather than an empty
    // list.
    if (attributes.empty()) {
        extendedAttributes_.erase(node);
    } else {
        extendedAttributes_.insert_or_assign(node, std::move(attributes));
    }
}

const std::vector<ExtendedAttribute>* ExtFilesystemEntryTree::extendedAttributes(Node node) const {
    const auto found = extendedAttributes_.find(node);
    return found == extendedAttributes_.end() ? nullptr : &found->second;
}

std::string ExtFilesystemEntryTree::path(Node node) const {
    std::vector<std::string_view> names;
    // Names are gathered from the node up to root and joined in reverse: root, usr, bin gives
    // usr/bin, and root itself gives an empty string.
    for (auto current = node; current != root; current = parent(current)) names.push_back(name(current));
    std::string result;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!result.empty()) result += '/';
        result += *it;
    }
    return result;
}

std::vector<std::string_view> ExtFilesystemEntryTree::components(std::string_view path) {
    std::vector<std::string_view> names;
    if (path.empty()) return names;
    std::size_t start = 0;
    while (true) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // A leading, trailing or doubled slash makes an empty name and throws: /a, a/ and a//b all
        // fail.
        if (end == start) throw std::invalid_argument("a path in the entry tree has an empty name");
        names.push_back(path.substr(start, end - start));
        if (end == path.size()) return names;
        start = end + 1;
    }
}

ExtFilesystemEntryTree::Node ExtFilesystemEntryTree::lookup(std::string_view path) const {
    auto current = root;
    for (const auto name : components(path)) {
        current = child(current, name);
        if (current == none) return none;
    }
    return current;
}

const ExtFilesystemEntry* ExtFilesystemEntryTree::find(std::string_view path) const {
    const auto node = lookup(path);
    // Null both for a path not in the tree and for a node made only as a parent on another path.
    return node == none ? nullptr : declaration(node);
}

void ExtFilesystemEntryTree::declare(std::string_view path, const ExtFilesystemEntry& entry) {
    auto current = root;
    // Missing parents on the way are added undeclared, which isDirectory counts as directories.
    for (const auto name : components(path)) current = addChild(current, name);
    declare(current, entry);
}

void ExtFilesystemEntryTree::forEachDeclared(const std::function<void(const std::string&, Node)>& visit) const {
    // Walked by the links between nodes: only the path at hand is held, whatever the tree's size.
    std::string path;
    auto current = root;
    while (true) {
        // Visits in preorder, each node before its children and children newest first.
        if (declaration(current)) visit(path, current);
        if (const auto below = firstChild(current); below != none) {
            if (current != root) path += '/';
            path += name(below);
            current = below;
            continue;
        }
        // Climbs past nodes with no next sibling, cutting /name off the path, or all of it on
        // reaching root.
        while (current != root && nextSibling(current) == none) {
            const auto up = parent(current);
            path.resize(up == root ? 0 : path.size() - name(current).size() - 1);
            current = up;
        }
        if (current == root) return;
        // Keeps the slash and swaps the name for the sibling's: with path usr/bin, bin childless
        // and last, and var after usr, the climb cuts to usr and this step makes var.
        path.resize(path.size() - name(current).size());
        current = nextSibling(current);
        path += name(current);
    }
}

}  // namespace nz
