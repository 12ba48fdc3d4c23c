// Hash table: bucket function, sorted buckets, replacement.
#include "runtime/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Follows the chain from its head, so comparing the result checks the order of the keys as well as
// their presence.
std::vector<std::string> bucket_keys(const hash_table* t, int32_t bucket) {
  std::vector<std::string> keys;
  for (hash_node* n = t->buckets[bucket]; n; n = n->next) keys.push_back(n->key);
  return keys;
}

}  // namespace

// With one bucket every key lands in the same chain, and "aa" comes out ahead of "zz" although it
// was put in later.
TEST(Hash, SizeMustBeAPowerOfTwo) {
  for (int32_t bad : {0, 3, 100, 1000, -8}) EXPECT_EQ(hash_new(bad), nullptr) << bad;
  hash_table* one = hash_new(1);
  ASSERT_NE(one, nullptr);
  int a = 1, b = 2;
  hash_put(one, "zz", &a);
  hash_put(one, "aa", &b);
  EXPECT_EQ(bucket_keys(one, 0), (std::vector<std::string>{"aa", "zz"}));
  hash_free(one);
  hash_free(nullptr);
}

// The sum is cut to the low bits of the table size: "ab" is 97 + 98 = 195, and 195 modulo 64 is 3.
// "\xFF" counts as -1 and so takes the last bucket, 1023 of 1024; "\x80" is -128 and gives 896.
TEST(Hash, BucketIsTheSignedByteSum) {
  hash_table* t256 = hash_new(256);
  hash_table* t1024 = hash_new(1024);
  hash_table* t64 = hash_new(64);
  EXPECT_EQ(hash_index(t256, "ab"), 195);
  EXPECT_EQ(hash_index(t1024, "ab"), 195);
  EXPECT_EQ(hash_index(t64, "ab"), 3);
  EXPECT_EQ(hash_index(t256, "\xFF"), 255);
  EXPECT_EQ(hash_index(t1024, "\xFF"), 1023);
  EXPECT_EQ(hash_index(t1024, "\x80"), 896);
  EXPECT_EQ(hash_index(t1024, ""), 0);
  int v = 0;
  hash_put(t1024, "\xFF", &v);
  EXPECT_EQ(hash_get(t1024, "\xFF"), &v);
  EXPECT_EQ(bucket_keys(t1024, 1023), (std::vector<std::string>{"\xFF"}));
  hash_free(t256);
  hash_free(t1024);
  hash_free(t64);
}

TEST(Hash, PutGetAndReplace) {
  hash_table* t = hash_new(256);
  // The table hands back these very addresses and must not free them, since they are locals.
  int v1 = 1, v2 = 2, v3 = 3;
  std::string key = "ba";
  EXPECT_EQ(hash_put(t, key.c_str(), &v1), nullptr);
  key = "changed";  // the table keeps its own copy
  EXPECT_EQ(hash_put(t, "ab", &v2), nullptr);
  EXPECT_EQ(bucket_keys(t, 195), (std::vector<std::string>{"ab", "ba"}));
  EXPECT_EQ(hash_get(t, "ba"), &v1);
  EXPECT_EQ(hash_get(t, "aa"), nullptr);  // stops at the first greater key
  EXPECT_EQ(hash_get(t, "bb"), nullptr);  // runs off the end of the bucket

  EXPECT_EQ(hash_put(t, "ab", &v3), &v2);  // the previous value comes back
  EXPECT_EQ(hash_put(t, "ab", &v3), &v3);  // the same pointer changes nothing
  // Replacing a value reuses the key's node instead of adding a second one.
  EXPECT_EQ(bucket_keys(t, 195).size(), 2u);
  EXPECT_EQ(hash_get(t, "ab"), &v3);

  // Keys differing only in case are separate entries.
  EXPECT_EQ(hash_put(t, "Abc", &v1), nullptr);
  EXPECT_EQ(hash_put(t, "abc", &v2), nullptr);
  EXPECT_EQ(hash_get(t, "Abc"), &v1);
  EXPECT_EQ(hash_get(t, "abc"), &v2);
  // The empty key is an ordinary one, with sum 0 and so bucket 0.
  EXPECT_EQ(hash_put(t, "", &v3), nullptr);
  EXPECT_EQ(hash_get(t, ""), &v3);
  hash_free(t);
}
