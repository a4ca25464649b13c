// SPDX-License-Identifier: MIT
// A plug-in that claims toy objects, files the host's archive tools cannot
// read themselves, and hands the tools their symbols, so that a test can see
// the plug-in's path reach a tool that loads and uses it. A toy object is
// text: the line "vex toy object", then one line per symbol, its kind (T
// defined, W weak definition, U undefined, C common), a space and its name.
// Every other file is left to the tool.

#include <plugin-api.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char marker[] = "vex toy object\n";

static ld_plugin_add_symbols add_symbols;

// Reads `size` bytes at `offset` of `fd` into `buf`; 0 on success. The
// descriptor's own position is left alone: the tool reads on through it.
static int read_at(int fd, char *buf, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pread(fd, buf, size, offset);
    if (n <= 0)
      return -1;
    buf += n;
    size -= (size_t)n;
    offset += n;
  }
  return 0;
}

static int symbol_kind(char letter) {
  switch (letter) {
  case 'T':
    return LDPK_DEF;
  case 'W':
    return LDPK_WEAKDEF;
  case 'U':
    return LDPK_UNDEF;
  case 'C':
    return LDPK_COMMON;
  default:
    return -1;
  }
}

// Reads the symbol lines of `text` into `syms`; the number read, or -1 for a
// line that is not a symbol's.
static int parse_symbols(char *text, struct ld_plugin_symbol *syms) {
  int n = 0;
  for (char *line = text, *end; (end = strchr(line, '\n')) != NULL; line = end + 1, ++n) {
    int kind = symbol_kind(line[0]);
    if (kind < 0 || line[1] != ' ' || end - line < 3)
      return -1;
    syms[n].name = strndup(line + 2, (size_t)(end - line - 2));
    if (syms[n].name == NULL)
      return -1;
    syms[n].def = (char)kind;
    syms[n].visibility = LDPV_DEFAULT;
    syms[n].resolution = LDPR_UNKNOWN;
  }
  return n;
}

// Inside an archive the member is the `filesize` bytes from `offset`: the
// next member's header follows at once, so nothing beyond them is read.
static enum ld_plugin_status claim_file(const struct ld_plugin_input_file *file, int *claimed) {
  *claimed = 0;
  size_t marker_size = sizeof marker - 1;
  if (file->filesize < (off_t)marker_size)
    return LDPS_OK;
  size_t size = (size_t)file->filesize;
  char *text = malloc(size + 1);
  if (text == NULL)
    return LDPS_ERR;
  if (read_at(file->fd, text, marker_size, file->offset) != 0 ||
      memcmp(text, marker, marker_size) != 0) {
    free(text);
    return LDPS_OK;
  }

  enum ld_plugin_status status = LDPS_ERR;
  struct ld_plugin_symbol *syms = NULL;
  int count = 0;
  if (read_at(file->fd, text + marker_size, size - marker_size,
              file->offset + (off_t)marker_size) != 0)
    goto out;
  text[size] = '\0';
  for (const char *c = text + marker_size; *c != '\0'; ++c)
    count += *c == '\n';
  // The symbols and their names live in the heap and are never freed once
  // handed over: the tool may unload the plug-in and read them afterwards,
  // so neither may lie in the plug-in's image.
  syms = calloc((size_t)count + 1, sizeof *syms);
  if (syms == NULL || parse_symbols(text + marker_size, syms) != count ||
      add_symbols(file->handle, count, syms) != LDPS_OK)
    goto out;
  syms = NULL;
  *claimed = 1;
  status = LDPS_OK;
out:
  for (int i = 0; syms != NULL && i < count; ++i)
    free(syms[i].name);
  free(syms);
  free(text);
  return status;
}

enum ld_plugin_status onload(struct ld_plugin_tv *tv) {
  ld_plugin_register_claim_file register_claim_file = NULL;
  for (; tv->tv_tag != LDPT_NULL; ++tv) {
    if (tv->tv_tag == LDPT_REGISTER_CLAIM_FILE_HOOK)
      register_claim_file = tv->tv_u.tv_register_claim_file;
    else if (tv->tv_tag == LDPT_ADD_SYMBOLS)
      add_symbols = tv->tv_u.tv_add_symbols;
  }
  if (register_claim_file == NULL || add_symbols == NULL)
    return LDPS_ERR;
  return register_claim_file(claim_file);
}
