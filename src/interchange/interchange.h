// RDF interchange: loading documents through Raptor (with or without a source log),
// unloading a load by replaying its source log, and exporting a database to a file.
//
// `format` is the request's format_code: 0 RDF/XML, 1 RSS, 3 N-Triples, 4 Turtle,
// 5 CSV. Every operation takes the database's guards itself: call them without holding
// a database_guard. An import fetches and parses with no guard, and writes its
// statements in batches, each under an exclusive guard of its own, and flushes the
// database once at its end, before it answers; an unload replays its log in batches
// the same way; an export opens its target first and then walks the database under a
// shared guard. So a document or a target that is slow to come (a FIFO, a server that
// does not answer) holds up no other command. Other commands may see part of a running
// load. Imports and unloads of different source logs run at the same time; a load and
// an unload of one log take turns.
#pragma once

// What an import without a source log does with each statement.
enum assert_mode {
  MODE_ASSERT = 1,
  MODE_UNASSERT = 2,
};

// Starts the Raptor library. 0, or 1 when it cannot be set up.
int import_init();

// Releases what import_init made. Returns 0; safe after a failed import_init.
int import_deinit();

// Parses the document at url (a URI such as file:///path, never a bare path) into
// db_name: RSS, N-Triples and Turtle have their own parsers, every other format reads
// RDF/XML. With log_number given it is a `load`: each newly stored statement is kept
// under the URL's source log, whose number text (valid until shut-down) goes to
// *log_number; mode must then be MODE_ASSERT. Without it, mode asserts or unasserts
// each statement with source id "0". 0 when the whole document was read (statements
// the store refuses, such as ones over its size limits, are skipped and their number
// logged at LOG_INFO); ERR_NO_DATABASE when the database does not exist;
// ERR_FAILED when the import cannot be set up, the source log cannot be written
// (nothing is stored then), or the document cannot be fetched or parsed: the parse
// stops at the first error, and the statements before it stay stored and counted. A
// store write or flush that fails stops the import too: a `load` answers ERR_FAILED
// (with *log_number set), insert-from and delete-from the code of that first failure.
int import_source(const char* db_name, const char* url, int format, int mode,
                  const char** log_number);

// Removes from db_name every statement that the `load`s of url (compared ignoring
// ASCII case) recorded in its source log, with that log's number as source id; other
// copies of the same statements stay. Statements whose lines cannot be read back (a
// text that held a line feed, say) stay, and their number is logged at LOG_INFO.
// 0 (nothing to replay is not an error), or ERR_FAILED when what it removed could not
// be flushed to disk.
int unload_source(const char* db_name, const char* url);

// Writes every statement of db_name to the file named by the file: URL target as
// N-Triples (format 3), the Turtle-like (4) or the CSV-like (5) layout; raw keeps the
// blank nodes' stored identifiers instead of short labels. The walk goes to a spool
// under the database's guard, and the target gets it after the guard is released, so
// a target that takes its bytes slowly (a FIFO) holds up no other command. 0;
// ERR_UNRECOGNIZED_FORMAT for another format; ERR_NO_DATABASE when the database does
// not exist; ERR_FAILED when the target is no file: URL, cannot be opened or written,
// or the walk fails, and, without touching it, when the target is one of the server's
// own files, by whatever name (through "..", symbolic or hard links): an index file
// or source log, any file at the top of the data directory or in its log folder, the
// users, IP-ranges, configuration or log file; or when it would be made at the top of
// the data directory, in its log folder, under an index or source-log name in a
// database directory, or through a dangling link into one. Nothing is written before
// the format, the URL and the database are known to be good.
int export_database(const char* db_name, const char* target, int format, int raw);
