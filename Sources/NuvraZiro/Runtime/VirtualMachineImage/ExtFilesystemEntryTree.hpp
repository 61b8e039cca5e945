#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Runtime/VirtualMachineImage/ExtFilesystemEntry.hpp"

namespace nz {

// The entries an image declares for its file system, as a tree of names: a node holds its own
// name only, so an entry costs about its name whatever the length of its path. A node without a
// declaration is a directory that exists only as the parent of declared entries. Nodes keep
// their number while they live; a removed node's number, and the memory it held, serve a node
// added later, so what the tree holds follows the living nodes, not how many were ever added.
// Asking about none, or a number never given, throws std::out_of_range.
class ExtFilesystemEntryTree {
public:
    using Node = std::uint32_t;
    static constexpr Node root = 0;
    static constexpr Node none = std::numeric_limits<Node>::max();

    ExtFilesystemEntryTree();
    ~ExtFilesystemEntryTree();
    ExtFilesystemEntryTree(ExtFilesystemEntryTree&&) noexcept;
    ExtFilesystemEntryTree& operator=(ExtFilesystemEntryTree&&) noexcept;

    // The child of that name, or none.
    Node child(Node parent, std::string_view name) const;
    // The child of that name, added without a declaration when missing.
    Node addChild(Node parent, std::string_view name);
    // Removes the node and everything below it. The root stays.
    void remove(Node node);
    // False once the node was removed.
    bool contains(Node node) const;

    void declare(Node node, const ExtFilesystemEntry& entry);
    // The node stands only as the parent of its children again: an undeclared directory.
    void undeclare(Node node);
    // Nothing for a node without a declaration.
    const ExtFilesystemEntry* declaration(Node node) const;
    // True for a node declared a directory or without a declaration.
    bool isDirectory(Node node) const;

    Node parent(Node node) const;
    std::string_view name(Node node) const;
    // The children in no particular order: firstChild, then nextSibling until none.
    Node firstChild(Node node) const;
    Node nextSibling(Node node) const;
    // "usr/bin/env"; "" for the root.
    std::string path(Node node) const;

    // A node's extended attributes; an empty list removes them. They go with the node.
    void setExtendedAttributes(Node node, std::vector<ExtendedAttribute> attributes);
    // Nothing for a node without extended attributes.
    const std::vector<ExtendedAttribute>* extendedAttributes(Node node) const;

    // The names of a relative path ("usr/bin/env"), as views into it; none for "". Throws
    // std::invalid_argument for a path with an empty name ("a//b", "/a", "a/").
    static std::vector<std::string_view> components(std::string_view path);
    // By relative path ("usr/bin/env"; "" is the root): the node there, or none.
    Node lookup(std::string_view path) const;
    // By relative path: the declaration there, or nothing.
    const ExtFilesystemEntry* find(std::string_view path) const;
    // Declares the entry at path, adding its missing parents without a declaration.
    void declare(std::string_view path, const ExtFilesystemEntry& entry);
    // Every declared node with its path, each parent before its children.
    void forEachDeclared(const std::function<void(const std::string& path, Node node)>& visit) const;

    // Living nodes, the root included.
    std::size_t size() const { return children_.size() + 1; }

private:
    struct Storage;
    struct ChildKey {
        Node parent;
        std::string_view name;
    };
    struct ChildHash {
        using is_transparent = void;
        const Storage* storage;
        std::size_t operator()(Node node) const noexcept;
        std::size_t operator()(const ChildKey& key) const noexcept;
    };
    struct ChildEqual {
        using is_transparent = void;
        const Storage* storage;
        bool operator()(Node left, Node right) const noexcept;
        bool operator()(const ChildKey& left, Node right) const noexcept;
        bool operator()(Node left, const ChildKey& right) const noexcept;
    };

    // Held apart so that the hash and equality functions' view of it survives a move.
    std::unique_ptr<Storage> storage_;
    // Every living node but the root, found by its parent and name.
    std::unordered_set<Node, ChildHash, ChildEqual> children_;
    // Few entries carry any: held apart rather than in every node.
    std::unordered_map<Node, std::vector<ExtendedAttribute>> extendedAttributes_;
};

}  // namespace nz
