// The items of an index file as Berkeley DB keeps them, for tests that compare files.
#pragma once

#include <db.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

// Every key/value pair of one index file of the database in directory db_dir, in
// stored order, once the database's writes are flushed.
inline std::vector<std::pair<std::string, std::string>> dump_index_file(const std::string& db_dir,
                                                                        const char* file) {
  std::string name = db_dir.substr(db_dir.rfind('/') + 1);
  EXPECT_EQ(sync_database(name.c_str()), 0);
  std::vector<std::pair<std::string, std::string>> items;
  DB* handle = nullptr;
  EXPECT_EQ(db_create(&handle, nullptr, 0), 0);
  std::string path = db_dir + "/" + file;
  int rc = handle->open(handle, nullptr, path.c_str(), nullptr, DB_BTREE, DB_RDONLY, 0);
  EXPECT_EQ(rc, 0) << path;
  DBC* c = nullptr;
  if (rc == 0 && handle->cursor(handle, nullptr, &c, 0) == 0) {
    DBT k = {}, v = {};
    while (c->c_get(c, &k, &v, DB_NEXT) == 0)
      items.emplace_back(std::string(static_cast<char*>(k.data), k.size),
                         std::string(static_cast<char*>(v.data), v.size));
    c->c_close(c);
  }
  handle->close(handle, 0);
  return items;
}
