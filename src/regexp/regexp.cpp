// The regular-expression engine: a two-pass compiler into a node program and a
// backtracking matcher over it, bounded in steps and in backtracking memory.
#include "regexp/regexp.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

void (*regexp_error_hook)(const char* message) = nullptr;

namespace {

constexpr unsigned char RX_MAGIC = 0x9C;

// Opcodes of the node program.
constexpr unsigned char RX_END = 0;
constexpr unsigned char RX_AT_START = 1;
constexpr unsigned char RX_AT_END = 2;
constexpr unsigned char RX_ANY = 3;
constexpr unsigned char RX_ANY_OF = 4;
constexpr unsigned char RX_ANY_BUT = 5;
constexpr unsigned char RX_BRANCH = 6;
constexpr unsigned char RX_BACK = 7;
constexpr unsigned char RX_LITERAL = 8;
constexpr unsigned char RX_EMPTY = 9;
constexpr unsigned char RX_STAR = 10;
constexpr unsigned char RX_PLUS = 11;
constexpr unsigned char RX_OPEN = 20;  // + group number 1-9
constexpr unsigned char RX_CLOSE = 30;  // + group number 1-9

// Flags that the parse steps return for what they parsed.
enum : int {
  RX_WIDTH = 1,          // always consumes at least one character
  RX_SIMPLE = 2,         // one node that matches exactly one character
  RX_STARTS_REPEAT = 4,  // begins with a piece repeated by '*' or '?'
};

constexpr int RX_HEADER = 3;            // opcode and the two-byte next offset
constexpr int64_t RX_MAX_PROGRAM = 32767;  // programs must stay below this many bytes

// Work one search may do before it gives up with REGEXP_ABORTED: one step per node
// visited, per repeat count tried and per character compared or counted in a run.
// Trying every end at every start of a subject of n bytes costs about n * n steps,
// which ordinary expressions reach on a failing search ("[a-z]*[0-9]" over a long
// word costs 1.5 n * n), so the budget is a base plus three steps per pair of subject
// positions: about 815 million for the largest stored value (16383 bytes), a few
// seconds. What needs more is runaway backtracking that the memo below cannot stop.
constexpr int64_t RX_BASE_STEPS = 10'000'000;
constexpr int64_t RX_STEPS_PER_PAIR = 3;
constexpr int64_t RX_MAX_STEPS = 1'000'000'000;

// Backtracking points and group entries to restore that one search may hold at once
// (16 bytes each). A group under a repeat needs about four per pass.
constexpr size_t RX_MAX_BACKTRACK = size_t{1} << 20;

// A walk from a given node at a given subject position succeeds or fails whatever path
// led there, so a search remembers, for its choice and repeat nodes, the positions
// from which the walk has already failed, and does not walk from there again. That
// turns the exponential blow-up of nested repeats into polynomial work. The memory is
// one bit per node and subject position, for at most RX_MEMO_NODES nodes and
// RX_MAX_MEMO_BYTES in all; nodes beyond that are walked without the memo.
constexpr int RX_MEMO_NODES = 256;
constexpr int RX_MEMO_SLOTS = 2 * RX_MEMO_NODES;  // open addressing, at most half full
constexpr size_t RX_MAX_MEMO_BYTES = size_t{4} << 20;

// Bytes of backtracking points, and of memo rows, that a thread keeps from one search
// for the next; a search that grew past them gives them back when it ends.
constexpr size_t RX_KEPT_BYTES = size_t{64} << 10;

const char RX_META[] = "^$.[()|?+*\\";

inline int opcode(const char* node) { return static_cast<unsigned char>(node[0]); }
inline char* operand(char* node) { return node + RX_HEADER; }
inline const char* operand(const char* node) { return node + RX_HEADER; }
inline bool is_repeat_char(char c) { return c == '*' || c == '+' || c == '?'; }

void regexp_error(const char* message) {
  if (regexp_error_hook != nullptr) regexp_error_hook(message);
}

// ---------------------------------------------------------------------------------
// Compiler

struct regexp_compile_state {
  const char* parse;  // next character of the expression to read
  int next_group;
  char* emit;         // where the next program byte goes; nullptr in the sizing pass
  int64_t size;       // bytes counted by the sizing pass
};

// Stands for every node of the sizing pass; the link steps pass over it, nothing
// writes it.
char regexp_sizing_marker;

char* regexp_parse_alternation(regexp_compile_state* cs, bool group, int* flags);

// The node that follows node in matching order, or nullptr.
const char* regexp_next_node(const char* node) {
  if (node == &regexp_sizing_marker) return nullptr;
  int offset = (static_cast<unsigned char>(node[1]) << 8) | static_cast<unsigned char>(node[2]);
  if (offset == 0) return nullptr;
  return opcode(node) == RX_BACK ? node - offset : node + offset;
}

char* regexp_next_node(char* node) {
  return const_cast<char*>(regexp_next_node(static_cast<const char*>(node)));
}

char* regexp_emit_node(regexp_compile_state* cs, unsigned char op) {
  if (cs->emit == nullptr) {
    cs->size += RX_HEADER;
    return &regexp_sizing_marker;
  }
  char* node = cs->emit;
  node[0] = static_cast<char>(op);
  node[1] = 0;
  node[2] = 0;
  cs->emit += RX_HEADER;
  return node;
}

void regexp_emit_byte(regexp_compile_state* cs, char b) {
  if (cs->emit == nullptr) {
    cs->size++;
    return;
  }
  *cs->emit++ = b;
}

// Puts a new node in front of position, moving what was emitted from there on.
void regexp_insert_node(regexp_compile_state* cs, unsigned char op, char* position) {
  if (cs->emit == nullptr) {
    cs->size += RX_HEADER;
    return;
  }
  std::memmove(position + RX_HEADER, position, static_cast<size_t>(cs->emit - position));
  cs->emit += RX_HEADER;
  position[0] = static_cast<char>(op);
  position[1] = 0;
  position[2] = 0;
}

// Links the last node of the chain that begins at node to target.
void regexp_link_tail(char* node, char* target) {
  if (node == &regexp_sizing_marker) return;
  char* last = node;
  for (char* next = regexp_next_node(last); next != nullptr; next = regexp_next_node(last)) {
    last = next;
  }
  ptrdiff_t offset = opcode(last) == RX_BACK ? last - target : target - last;
  last[1] = static_cast<char>((offset >> 8) & 0xFF);
  last[2] = static_cast<char>(offset & 0xFF);
}

// Links the end of a branch node's alternative to target.
void regexp_link_operand_tail(char* node, char* target) {
  if (node == nullptr || node == &regexp_sizing_marker || opcode(node) != RX_BRANCH) return;
  regexp_link_tail(operand(node), target);
}

// atom: '^' | '$' | '.' | '[' set ']' | '(' alternation ')' | '\' char | literal run
char* regexp_parse_atom(regexp_compile_state* cs, int* flags) {
  *flags = 0;
  char* node;
  char c = *cs->parse++;
  switch (c) {
    case '^':
      return regexp_emit_node(cs, RX_AT_START);
    case '$':
      return regexp_emit_node(cs, RX_AT_END);
    case '.':
      *flags = RX_WIDTH | RX_SIMPLE;
      return regexp_emit_node(cs, RX_ANY);
    case '[': {
      if (*cs->parse == '^') {
        node = regexp_emit_node(cs, RX_ANY_BUT);
        cs->parse++;
      } else {
        node = regexp_emit_node(cs, RX_ANY_OF);
      }
      if (*cs->parse == ']' || *cs->parse == '-') regexp_emit_byte(cs, *cs->parse++);
      while (*cs->parse != '\0' && *cs->parse != ']') {
        if (*cs->parse != '-') {
          regexp_emit_byte(cs, *cs->parse++);
          continue;
        }
        cs->parse++;
        if (*cs->parse == ']' || *cs->parse == '\0') {
          regexp_emit_byte(cs, '-');
          continue;
        }
        int start = static_cast<unsigned char>(cs->parse[-2]) + 1;
        int end = static_cast<unsigned char>(cs->parse[0]);
        if (start > end + 1) {
          regexp_error("invalid [] range");
          return nullptr;
        }
        for (int member = start; member <= end; member++) {
          regexp_emit_byte(cs, static_cast<char>(member));
        }
        cs->parse++;
      }
      regexp_emit_byte(cs, '\0');
      if (*cs->parse != ']') {
        regexp_error("unmatched []");
        return nullptr;
      }
      cs->parse++;
      *flags = RX_WIDTH | RX_SIMPLE;
      return node;
    }
    case '(': {
      int group_flags;
      node = regexp_parse_alternation(cs, true, &group_flags);
      if (node == nullptr) return nullptr;
      *flags = group_flags & (RX_WIDTH | RX_STARTS_REPEAT);
      return node;
    }
    case '\0':
    case '|':
    case ')':
      regexp_error("internal urp");
      return nullptr;
    case '*':
    case '+':
    case '?':
      regexp_error("?+* follows nothing");
      return nullptr;
    case '\\':
      if (*cs->parse == '\0') {
        regexp_error("trailing \\");
        return nullptr;
      }
      node = regexp_emit_node(cs, RX_LITERAL);
      regexp_emit_byte(cs, *cs->parse++);
      regexp_emit_byte(cs, '\0');
      *flags = RX_WIDTH | RX_SIMPLE;
      return node;
    default: {
      cs->parse--;
      size_t length = std::strcspn(cs->parse, RX_META);
      if (length == 0) {
        regexp_error("internal disaster");
        return nullptr;
      }
      // The repeat behind a run applies to its last character alone.
      if (length > 1 && is_repeat_char(cs->parse[length])) length--;
      *flags = length == 1 ? RX_WIDTH | RX_SIMPLE : RX_WIDTH;
      node = regexp_emit_node(cs, RX_LITERAL);
      for (; length > 0; length--) regexp_emit_byte(cs, *cs->parse++);
      regexp_emit_byte(cs, '\0');
      return node;
    }
  }
}

// piece: atom [ '*' | '+' | '?' ]
char* regexp_parse_piece(regexp_compile_state* cs, int* flags) {
  int atom_flags;
  char* piece = regexp_parse_atom(cs, &atom_flags);
  if (piece == nullptr) return nullptr;
  char op = *cs->parse;
  if (!is_repeat_char(op)) {
    *flags = atom_flags;
    return piece;
  }
  if (!(atom_flags & RX_WIDTH) && op != '?') {
    regexp_error("*+ operand could be empty");
    return nullptr;
  }
  *flags = op == '+' ? RX_WIDTH : RX_STARTS_REPEAT;

  if (op == '*' && (atom_flags & RX_SIMPLE)) {
    regexp_insert_node(cs, RX_STAR, piece);
  } else if (op == '*') {
    // A loop: B1 x BACK B2 EMPTY, with x returning to B1.
    regexp_insert_node(cs, RX_BRANCH, piece);
    regexp_link_operand_tail(piece, regexp_emit_node(cs, RX_BACK));
    regexp_link_operand_tail(piece, piece);
    regexp_link_tail(piece, regexp_emit_node(cs, RX_BRANCH));
    regexp_link_tail(piece, regexp_emit_node(cs, RX_EMPTY));
  } else if (op == '+' && (atom_flags & RX_SIMPLE)) {
    regexp_insert_node(cs, RX_PLUS, piece);
  } else if (op == '+') {
    // x B1 BACK B2 EMPTY, with BACK returning to x.
    char* next = regexp_emit_node(cs, RX_BRANCH);
    regexp_link_tail(piece, next);
    regexp_link_tail(regexp_emit_node(cs, RX_BACK), piece);
    regexp_link_tail(next, regexp_emit_node(cs, RX_BRANCH));
    regexp_link_tail(piece, regexp_emit_node(cs, RX_EMPTY));
  } else {
    // B1 x B2 EMPTY.
    regexp_insert_node(cs, RX_BRANCH, piece);
    regexp_link_tail(piece, regexp_emit_node(cs, RX_BRANCH));
    char* next = regexp_emit_node(cs, RX_EMPTY);
    regexp_link_tail(piece, next);
    regexp_link_operand_tail(piece, next);
  }
  cs->parse++;
  if (is_repeat_char(*cs->parse)) {
    regexp_error("nested *?+");
    return nullptr;
  }
  return piece;
}

// branch: piece*, ended by the end of the text, '|' or ')'
char* regexp_parse_branch(regexp_compile_state* cs, int* flags) {
  *flags = 0;
  char* branch = regexp_emit_node(cs, RX_BRANCH);
  char* chain = nullptr;
  while (*cs->parse != '\0' && *cs->parse != '|' && *cs->parse != ')') {
    int piece_flags;
    char* latest = regexp_parse_piece(cs, &piece_flags);
    if (latest == nullptr) return nullptr;
    *flags |= piece_flags & RX_WIDTH;
    if (chain == nullptr) {
      *flags |= piece_flags & RX_STARTS_REPEAT;
    } else {
      regexp_link_tail(chain, latest);
    }
    chain = latest;
  }
  if (chain == nullptr) regexp_emit_node(cs, RX_EMPTY);
  return branch;
}

// alternation: branch ( '|' branch )*, for a group enclosed in its parentheses
char* regexp_parse_alternation(regexp_compile_state* cs, bool group, int* flags) {
  *flags = RX_WIDTH;
  char* result = nullptr;
  int number = 0;
  if (group) {
    if (cs->next_group >= RX_GROUPS) {
      regexp_error("too many ()");
      return nullptr;
    }
    number = cs->next_group++;
    result = regexp_emit_node(cs, static_cast<unsigned char>(RX_OPEN + number));
  }

  int branch_flags;
  char* branch = regexp_parse_branch(cs, &branch_flags);
  if (branch == nullptr) return nullptr;
  if (result != nullptr) {
    regexp_link_tail(result, branch);
  } else {
    result = branch;
  }
  if (!(branch_flags & RX_WIDTH)) *flags &= ~RX_WIDTH;
  *flags |= branch_flags & RX_STARTS_REPEAT;
  while (*cs->parse == '|') {
    cs->parse++;
    branch = regexp_parse_branch(cs, &branch_flags);
    if (branch == nullptr) return nullptr;
    regexp_link_tail(result, branch);
    if (!(branch_flags & RX_WIDTH)) *flags &= ~RX_WIDTH;
    *flags |= branch_flags & RX_STARTS_REPEAT;
  }

  char* ender = regexp_emit_node(cs, group ? static_cast<unsigned char>(RX_CLOSE + number) : RX_END);
  regexp_link_tail(result, ender);
  for (char* node = result; node != nullptr; node = regexp_next_node(node)) {
    regexp_link_operand_tail(node, ender);
  }

  if (group) {
    if (*cs->parse != ')') {
      regexp_error("unmatched ()");
      return nullptr;
    }
    cs->parse++;
  } else if (*cs->parse != '\0') {
    regexp_error(*cs->parse == ')' ? "unmatched ()" : "junk on end");
    return nullptr;
  }
  return result;
}

// Fills first_char, anchored and must_text from the program of a single top-level
// alternative.
void regexp_set_hints(regexp* rx, int flags) {
  rx->first_char = 0;
  rx->anchored = 0;
  rx->must_text = nullptr;
  rx->must_len = 0;
  const char* first = rx->program + 1;
  const char* after = regexp_next_node(first);
  if (after == nullptr || opcode(after) != RX_END) return;
  const char* scan = operand(first);
  if (opcode(scan) == RX_LITERAL) {
    rx->first_char = *operand(scan);
  } else if (opcode(scan) == RX_AT_START) {
    rx->anchored = 1;
  }
  if (!(flags & RX_STARTS_REPEAT)) return;
  const char* longest = nullptr;
  size_t longest_len = 0;
  for (; scan != nullptr; scan = regexp_next_node(scan)) {
    if (opcode(scan) != RX_LITERAL) continue;
    size_t len = std::strlen(operand(scan));
    if (len >= longest_len) {
      longest = operand(scan);
      longest_len = len;
    }
  }
  rx->must_text = longest;
  rx->must_len = static_cast<int32_t>(longest_len);
}

}  // namespace

regexp* regexp_compile(const char* expression) {
  if (expression == nullptr) {
    regexp_error("NULL argument");
    return nullptr;
  }
  int flags;
  regexp_compile_state cs{expression, 1, nullptr, 0};
  regexp_emit_byte(&cs, static_cast<char>(RX_MAGIC));
  if (regexp_parse_alternation(&cs, false, &flags) == nullptr) return nullptr;
  if (cs.size >= RX_MAX_PROGRAM) {
    regexp_error("regexp too big");
    return nullptr;
  }

  size_t block = offsetof(regexp, program) + static_cast<size_t>(cs.size);
  auto* rx = static_cast<regexp*>(std::calloc(1, block < sizeof(regexp) ? sizeof(regexp) : block));
  if (rx == nullptr) {
    regexp_error("out of space");
    return nullptr;
  }
  cs = regexp_compile_state{expression, 1, rx->program, 0};
  regexp_emit_byte(&cs, static_cast<char>(RX_MAGIC));
  regexp_parse_alternation(&cs, false, &flags);
  regexp_set_hints(rx, flags);
  return rx;
}

void regexp_free(regexp* rx) { std::free(rx); }

// ---------------------------------------------------------------------------------
// Matcher

namespace {

// What a backtracking point resumes, or a group entry to put back.
enum : uint8_t {
  RX_RESUME_BRANCH,
  RX_RESUME_REPEAT,
  RX_RESTORE_GROUP,
  RX_REMEMBER_FAILURE,  // popped only once the walk from its node and position failed
};

struct regexp_backtrack {
  const char* position;  // input position to go back to, or the group entry's old value
  int32_t count;         // RX_RESUME_REPEAT: the next repeat count to try;
                         // RX_REMEMBER_FAILURE: the memo slot
  uint16_t node;         // program offset: the next branch node, or the repeat node
  uint8_t kind;
  char detail;           // RX_RESUME_REPEAT: the look-ahead character, 0 for none;
                         // RX_RESTORE_GROUP: the entry, 0-9 a start and 10-19 an end
};

// Working memory that outlives one search, so that a condition tested on every
// candidate of a join does not allocate and free on each: the backtracking points and
// the memo rows keep their capacity up to RX_KEPT_BYTES each, and the memo's slot
// table is cleared by a new generation rather than by zeroing. One per thread.
struct regexp_workspace {
  regexp_backtrack* points = nullptr;  // heap array, grown up to RX_MAX_BACKTRACK
  size_t capacity = 0;
  uint64_t* rows = nullptr;  // the memo rows side by side, RX_MAX_MEMO_BYTES at most
  size_t row_words = 0;      // capacity of rows
  uint32_t generation = 1;   // of the search under way; slots of another are free
  // Slot -> the generation that claimed it, the node offset + 1, and where its row of
  // bits over the subject positions begins in rows.
  uint32_t memo_generation[RX_MEMO_SLOTS] = {};
  uint16_t memo_node[RX_MEMO_SLOTS] = {};
  size_t memo_offset[RX_MEMO_SLOTS] = {};

  regexp_workspace() = default;
  regexp_workspace(const regexp_workspace&) = delete;
  regexp_workspace& operator=(const regexp_workspace&) = delete;
  ~regexp_workspace() {
    std::free(points);
    std::free(rows);
  }
  // Makes the slots free again, and gives back what a large search grew.
  void finish_search() {
    if (++generation == 0) {
      std::fill(std::begin(memo_generation), std::end(memo_generation), 0);
      generation = 1;
    }
    if (capacity * sizeof(regexp_backtrack) > RX_KEPT_BYTES) {
      std::free(points);
      points = nullptr;
      capacity = 0;
    }
    if (row_words * sizeof(uint64_t) > RX_KEPT_BYTES) {
      std::free(rows);
      rows = nullptr;
      row_words = 0;
    }
  }
};

struct regexp_match_state {
  const char* input = nullptr;          // the subject character the walk examines next
  const char* subject_start = nullptr;  // the only place where RX_AT_START matches
  const char* program = nullptr;
  const char* groups[2 * RX_GROUPS] = {};  // starts, then ends, of the walk under way
  regexp_workspace* work = nullptr;
  size_t depth = 0;
  int64_t steps = 0;
  int64_t step_limit = 0;
  bool aborted = false;  // the walk met its step limit or RX_MAX_BACKTRACK
  size_t memo_words = 0;  // words of a row
  size_t memo_used = 0;   // words of rows claimed by this search
  int memo_nodes = 0;
};

bool push(regexp_match_state* ms, const regexp_backtrack& point) {
  regexp_workspace* w = ms->work;
  if (ms->depth == w->capacity) {
    size_t capacity = std::min(RX_MAX_BACKTRACK, w->capacity == 0 ? size_t{64} : 2 * w->capacity);
    void* grown = ms->depth < RX_MAX_BACKTRACK
                      ? std::realloc(w->points, capacity * sizeof(regexp_backtrack))
                      : nullptr;
    if (grown == nullptr) {
      ms->aborted = true;
      return false;
    }
    w->points = static_cast<regexp_backtrack*>(grown);
    w->capacity = capacity;
  }
  w->points[ms->depth++] = point;
  return true;
}

uint64_t* memo_row(regexp_match_state* ms, int slot) {
  return ms->work->rows + ms->work->memo_offset[slot];
}

// The memo slot of a choice or repeat node, or -1 when the memo has no room for it.
int regexp_memo_slot(regexp_match_state* ms, const char* node) {
  regexp_workspace* w = ms->work;
  auto key = static_cast<uint16_t>(node - ms->program + 1);
  int slot = (key * 40503u >> 4) % RX_MEMO_SLOTS;
  while (w->memo_generation[slot] == w->generation) {
    if (w->memo_node[slot] == key) return slot;
    slot = (slot + 1) % RX_MEMO_SLOTS;
  }
  size_t needed = ms->memo_used + ms->memo_words;
  if (ms->memo_nodes == RX_MEMO_NODES || needed * sizeof(uint64_t) > RX_MAX_MEMO_BYTES) return -1;
  if (needed > w->row_words) {
    size_t words = std::max(needed, 2 * w->row_words);
    words = std::min(words, RX_MAX_MEMO_BYTES / sizeof(uint64_t));
    void* grown = std::realloc(w->rows, words * sizeof(uint64_t));
    if (grown == nullptr) return -1;
    w->rows = static_cast<uint64_t*>(grown);
    w->row_words = words;
  }
  std::fill_n(w->rows + ms->memo_used, ms->memo_words, uint64_t{0});
  w->memo_generation[slot] = w->generation;
  w->memo_node[slot] = key;
  w->memo_offset[slot] = ms->memo_used;
  ms->memo_used = needed;
  ms->memo_nodes++;
  return slot;
}

// Called as the walk reaches a choice or repeat node: false when the walk from there
// at the input position is known to fail, or when the search must give up (aborted
// set); otherwise records that the walk is under way, so that its failure is
// remembered when the backtracking comes back to it.
bool regexp_enter_choice(regexp_match_state* ms, const char* node) {
  int slot = regexp_memo_slot(ms, node);
  if (slot < 0) return true;
  auto position = static_cast<size_t>(ms->input - ms->subject_start);
  if (memo_row(ms, slot)[position / 64] >> (position % 64) & 1) return false;
  return push(ms, {ms->input, slot, 0, RX_REMEMBER_FAILURE, 0});
}

inline bool in_set(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// How many times in a row the simple node matches from the input position; the input
// position moves behind them.
int32_t regexp_count_repeats(regexp_match_state* ms, const char* node) {
  const char* scan = ms->input;
  const char* set = operand(node);
  switch (opcode(node)) {
    case RX_ANY:
      scan += std::strlen(scan);
      break;
    case RX_LITERAL:
      while (*scan == *set) scan++;
      break;
    case RX_ANY_OF:
      while (in_set(set, *scan)) scan++;
      break;
    case RX_ANY_BUT:
      while (*scan != '\0' && !in_set(set, *scan)) scan++;
      break;
    default:
      regexp_error("internal foulup");
      break;
  }
  auto count = static_cast<int32_t>(scan - ms->input);
  ms->input = scan;
  return count;
}

// Goes back to the newest backtracking point with an alternative left, putting back
// the input position and the group entries recorded since. True with *resume set to
// the node to walk on from; false when none is left or the search must give up.
bool regexp_backtrack_to_choice(regexp_match_state* ms, const char** resume) {
  while (ms->depth > 0) {
    regexp_backtrack& top = ms->work->points[ms->depth - 1];
    if (top.kind == RX_RESTORE_GROUP) {
      ms->groups[static_cast<int>(top.detail)] = top.position;
      ms->depth--;
      continue;
    }
    if (top.kind == RX_REMEMBER_FAILURE) {
      auto position = static_cast<size_t>(top.position - ms->subject_start);
      memo_row(ms, top.count)[position / 64] |= uint64_t{1} << (position % 64);
      ms->depth--;
      continue;
    }
    const char* node = ms->program + top.node;
    if (top.kind == RX_RESUME_BRANCH) {
      ms->input = top.position;
      const char* after = regexp_next_node(node);
      if (after != nullptr && opcode(after) == RX_BRANCH) {
        top.node = static_cast<uint16_t>(after - ms->program);
      } else {
        ms->depth--;  // the last alternative needs no point of its own
      }
      *resume = operand(node);
      return true;
    }
    // RX_RESUME_REPEAT: the counts from the largest left down to the least.
    int32_t least = opcode(node) == RX_PLUS ? 1 : 0;
    while (top.count >= least) {
      if (++ms->steps > ms->step_limit) {
        ms->aborted = true;
        return false;
      }
      const char* after = top.position + top.count--;
      if (top.detail == '\0' || *after == top.detail) {
        ms->input = after;
        if (top.count < least) ms->depth--;
        *resume = regexp_next_node(node);
        return true;
      }
    }
    ms->depth--;
  }
  return false;
}

// 1 when the chain that begins at node, followed through to RX_END, matches from the
// input position (which then lies behind the match); 0 when it does not;
// REGEXP_ABORTED when the walk met one of its bounds.
int regexp_match_nodes(regexp_match_state* ms, const char* node) {
  const char* scan = node;
  for (;;) {
    bool matched = false;
    if (scan == nullptr) {
      regexp_error("corrupted pointers");
    } else if (++ms->steps > ms->step_limit) {
      return REGEXP_ABORTED;
    } else {
      const char* next = regexp_next_node(scan);
      int op = static_cast<unsigned char>(*scan);
      const char* text = scan + RX_HEADER;
      char c = *ms->input;
      switch (op) {
        case RX_END:
          return 1;
        case RX_AT_START:
          matched = ms->input == ms->subject_start;
          break;
        case RX_AT_END:
          matched = c == '\0';
          break;
        case RX_ANY:
          matched = c != '\0';
          if (matched) ms->input++;
          break;
        case RX_ANY_OF:
          matched = in_set(text, c);
          if (matched) ms->input++;
          break;
        case RX_ANY_BUT:
          matched = c != '\0' && !in_set(text, c);
          if (matched) ms->input++;
          break;
        case RX_LITERAL: {
          if (*text != c) break;
          size_t len = std::strlen(text);
          ms->steps += static_cast<int64_t>(len);
          matched = len == 1 || std::strncmp(text, ms->input, len) == 0;
          if (matched) ms->input += len;
          break;
        }
        case RX_EMPTY:
        case RX_BACK:
          matched = true;
          break;
        case RX_BRANCH:
          if (next != nullptr && opcode(next) == RX_BRANCH) {
            if (!regexp_enter_choice(ms, scan)) {
              if (ms->aborted) return REGEXP_ABORTED;
              break;
            }
            if (!push(ms, {ms->input, 0, static_cast<uint16_t>(next - ms->program), RX_RESUME_BRANCH, 0})) {
              return REGEXP_ABORTED;
            }
          }
          next = text;
          matched = true;
          break;
        case RX_STAR:
        case RX_PLUS: {
          // The counts are tried by the repeat point, from the most repeats down.
          if (!regexp_enter_choice(ms, scan)) {
            if (ms->aborted) return REGEXP_ABORTED;
            break;
          }
          const char* start = ms->input;
          int32_t count = regexp_count_repeats(ms, text);
          ms->steps += count;
          char look_ahead = next != nullptr && opcode(next) == RX_LITERAL ? next[RX_HEADER] : '\0';
          if (!push(ms, {start, count, static_cast<uint16_t>(scan - ms->program), RX_RESUME_REPEAT,
                         look_ahead})) {
            return REGEXP_ABORTED;
          }
          break;
        }
        default:
          if ((op > RX_OPEN && op < RX_OPEN + RX_GROUPS) || (op > RX_CLOSE && op < RX_CLOSE + RX_GROUPS)) {
            int slot = op > RX_CLOSE ? op - RX_CLOSE + RX_GROUPS : op - RX_OPEN;
            // Without a point to go back to, a failure ends the try and nothing needs
            // putting back.
            if (ms->depth > 0 &&
                !push(ms, {ms->groups[slot], 0, 0, RX_RESTORE_GROUP, static_cast<char>(slot)})) {
              return REGEXP_ABORTED;
            }
            ms->groups[slot] = ms->input;
            matched = true;
          } else {
            regexp_error("memory corruption");
          }
          break;
      }
      if (matched) {
        scan = next;
        continue;
      }
    }
    if (!regexp_backtrack_to_choice(ms, &scan)) return ms->aborted ? REGEXP_ABORTED : 0;
  }
}

// 1 when a match begins at position, 0 when none does, REGEXP_ABORTED.
int regexp_try_at(regexp_match_state* ms, regexp* rx, const char* position) {
  ms->input = position;
  ms->depth = 0;
  for (const char*& entry : ms->groups) entry = nullptr;
  for (int n = 0; n < RX_GROUPS; n++) {
    rx->group_start[n] = nullptr;
    rx->group_end[n] = nullptr;
  }
  int result = regexp_match_nodes(ms, rx->program + 1);
  if (result != 1) return result;
  for (int n = 1; n < RX_GROUPS; n++) {
    rx->group_start[n] = ms->groups[n];
    rx->group_end[n] = ms->groups[RX_GROUPS + n];
  }
  rx->group_start[0] = position;
  rx->group_end[0] = ms->input;
  return 1;
}

// The set of a program whose every match begins with one character of a set (its one
// alternative opens with '[...]'), or nullptr.
const char* regexp_first_set(const regexp* rx) {
  const char* first = rx->program + 1;
  const char* after = regexp_next_node(first);
  if (after == nullptr || opcode(after) != RX_END) return nullptr;
  const char* scan = operand(first);
  return opcode(scan) == RX_ANY_OF ? operand(scan) : nullptr;
}

// The search proper: tries the positions where a match may begin, in order.
int regexp_search_from(regexp_match_state* ms, regexp* rx, const char* subject) {
  if (rx->anchored) return regexp_try_at(ms, rx, subject);
  if (const char* set = regexp_first_set(rx)) {
    for (const char* s = subject; *s != '\0'; s++) {
      if (!in_set(set, *s)) continue;
      int result = regexp_try_at(ms, rx, s);
      if (result != 0) return result;
    }
    return 0;
  }
  if (rx->first_char != '\0') {
    for (const char* s = std::strchr(subject, rx->first_char); s != nullptr;
         s = std::strchr(s + 1, rx->first_char)) {
      int result = regexp_try_at(ms, rx, s);
      if (result != 0) return result;
    }
    return 0;
  }
  for (const char* s = subject;; s++) {
    int result = regexp_try_at(ms, rx, s);
    if (result != 0) return result;
    if (*s == '\0') return 0;
  }
}

}  // namespace

int regexp_search(regexp* rx, const char* subject) {
  if (rx == nullptr || subject == nullptr) {
    regexp_error("NULL parameter");
    return 0;
  }
  if (static_cast<unsigned char>(rx->program[0]) != RX_MAGIC) {
    regexp_error("corrupted program");
    return 0;
  }
  if (rx->must_text != nullptr) {
    std::string_view text(subject);
    if (text.find(std::string_view(rx->must_text, static_cast<size_t>(rx->must_len))) ==
        std::string_view::npos) {
      return 0;
    }
  }

  thread_local regexp_workspace work;
  regexp_match_state ms;
  ms.work = &work;
  ms.subject_start = subject;
  ms.program = rx->program;
  size_t length = std::strlen(subject);
  // Capped before squaring, far above where RX_MAX_STEPS takes over.
  int64_t positions = static_cast<int64_t>(std::min<size_t>(length + 1, size_t{1} << 16));
  ms.step_limit = std::min(RX_MAX_STEPS, RX_BASE_STEPS + RX_STEPS_PER_PAIR * positions * positions);
  ms.memo_words = length / 64 + 1;
  int result = regexp_search_from(&ms, rx, subject);
  work.finish_search();
  return result;
}
