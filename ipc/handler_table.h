#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "base/murmur_hash.h"

namespace kova::ipc {

// A chained hash map from a 32-bit key to a value: the key widened to 64 bits and hashed with
// fmix64, masked by a power-of-two bucket count starting at 8. Buckets are allocated at the
// first insertion, a new node goes to the head of its chain, and the table doubles when the
// load exceeds 1.0. Lookups never allocate. One thread uses a table.
template <typename Value>
class IntegerHashMap {
 public:
  IntegerHashMap() = default;
  IntegerHashMap(const IntegerHashMap&) = delete;
  IntegerHashMap& operator=(const IntegerHashMap&) = delete;
  ~IntegerHashMap() { Clear(); }

  Value* Find(uint32_t key) const {
    if (!buckets_) return nullptr;
    for (Node* node = buckets_[Index(key, bucketCount_)]; node; node = node->next) {
      if (node->key == key) return &node->value;
    }
    return nullptr;
  }

  // Inserts `value` under `key` unless the key is present. Answers the stored value and whether
  // it was inserted.
  std::pair<Value*, bool> Insert(uint32_t key, Value value) {
    if (Value* found = Find(key)) return {found, false};
    if (!buckets_) {
      bucketCount_ = 8;
      buckets_ = std::make_unique<Node*[]>(bucketCount_);
    }
    Node*& head = buckets_[Index(key, bucketCount_)];
    head = new Node{key, std::move(value), head};
    Value* stored = &head->value;
    if (++size_ > bucketCount_) Grow();
    return {stored, true};
  }

  bool Erase(uint32_t key) {
    if (!buckets_) return false;
    for (Node** link = &buckets_[Index(key, bucketCount_)]; *link; link = &(*link)->next) {
      if ((*link)->key == key) {
        Node* dead = *link;
        *link = dead->next;
        delete dead;
        --size_;
        return true;
      }
    }
    return false;
  }

  uint64_t Size() const { return size_; }
  uint64_t BucketCount() const { return bucketCount_; }

  void Clear() {
    for (uint64_t i = 0; buckets_ && i < bucketCount_; ++i) {
      for (Node* node = buckets_[i]; node;) {
        Node* next = node->next;
        delete node;
        node = next;
      }
      buckets_[i] = nullptr;
    }
    size_ = 0;
  }

 private:
  struct Node {
    uint32_t key;
    Value value;
    Node* next;
  };

  static uint64_t Index(uint32_t key, uint64_t count) { return fmix64(key) & (count - 1); }

  void Grow() {
    const uint64_t count = bucketCount_ * 2;
    auto buckets = std::make_unique<Node*[]>(count);
    for (uint64_t i = 0; i < bucketCount_; ++i) {
      for (Node* node = buckets_[i]; node;) {
        Node* next = node->next;
        Node*& head = buckets[Index(node->key, count)];
        node->next = head;
        head = node;
        node = next;
      }
    }
    buckets_ = std::move(buckets);
    bucketCount_ = count;
  }

  std::unique_ptr<Node*[]> buckets_;
  uint64_t bucketCount_ = 0;
  uint64_t size_ = 0;
};

// Handlers by service id, then message id. The inner map of a service stays when its last
// handler is removed.
template <typename Entry>
class HandlerTable {
 public:
  Entry* Find(uint32_t serviceId, uint32_t messageId) const {
    auto* inner = services_.Find(serviceId);
    return inner ? (*inner)->Find(messageId) : nullptr;
  }

  // False, and no change, when the pair already has an entry.
  bool Insert(uint32_t serviceId, uint32_t messageId, Entry entry) {
    auto* inner = services_.Find(serviceId);
    if (!inner) inner = services_.Insert(serviceId, std::make_unique<IntegerHashMap<Entry>>()).first;
    return (*inner)->Insert(messageId, std::move(entry)).second;
  }

  void Erase(uint32_t serviceId, uint32_t messageId) {
    if (auto* inner = services_.Find(serviceId)) (*inner)->Erase(messageId);
  }

 private:
  IntegerHashMap<std::unique_ptr<IntegerHashMap<Entry>>> services_;
};

}  // namespace kova::ipc
