/* passthru_app: a J2534 application as Linux J2534 applications find their
 * devices: it knows nothing of the registry, lists the .json files of
 * $HOME/.passthru,
 * takes NAME and FUNCTION_LIB of each, loads the library and opens the
 * device by its NAME. For each file it prints one line:
 *
 *   <NAME>: opened, firmware <version>        or   <NAME>: <what failed>
 *
 * Exit status: 0 when at least one device opened, 1 otherwise. */
#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "j2534.h"

typedef J2534_RESULT (*OpenFn)(const void*, uint32_t*);
typedef J2534_RESULT (*CloseFn)(uint32_t);
typedef J2534_RESULT (*ReadVersionFn)(uint32_t, char*, char*, char*);

/* The string value of "key" in a flat JSON object (escapes \" \\ \/ only);
 * 0 when missing. */
static int jsonString(const char* text, const char* key, char* out, size_t size) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\"", key);
  const char* p = strstr(text, pattern);
  if (p == NULL) return 0;
  p += strlen(pattern);
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p++ != ':') return 0;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p++ != '"') return 0;
  size_t n = 0;
  while (*p != '\0' && *p != '"' && n + 1 < size) {
    if (*p == '\\' && p[1] != '\0') ++p;
    out[n++] = *p++;
  }
  out[n] = '\0';
  return *p == '"';
}

static int tryDevice(const char* path) {
  static char text[65536];
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  char name[256], lib[1024];
  if (!jsonString(text, "NAME", name, sizeof name) || !jsonString(text, "FUNCTION_LIB", lib, sizeof lib)) {
    printf("%s: no NAME or FUNCTION_LIB\n", path);
    return 0;
  }
  void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    printf("%s: cannot load %s\n", name, lib);
    return 0;
  }
  OpenFn ptOpen = (OpenFn)dlsym(handle, "PassThruOpen");
  CloseFn ptClose = (CloseFn)dlsym(handle, "PassThruClose");
  ReadVersionFn ptReadVersion = (ReadVersionFn)dlsym(handle, "PassThruReadVersion");
  int ok = 0;
  uint32_t device = 0;
  if (ptOpen == NULL || ptClose == NULL || ptReadVersion == NULL) {
    printf("%s: not a J2534 library\n", name);
  } else if (ptOpen(name, &device) != STATUS_NOERROR) {
    printf("%s: PassThruOpen failed\n", name);
  } else {
    char firmware[80] = "", dll[80] = "", api[80] = "";
    ptReadVersion(device, firmware, dll, api);
    printf("%s: opened, firmware %s\n", name, firmware);
    ok = ptClose(device) == STATUS_NOERROR;
  }
  dlclose(handle);
  return ok;
}

int main(void) {
  const char* home = getenv("HOME");
  if (home == NULL) return 1;
  char folder[1024];
  snprintf(folder, sizeof folder, "%s/.passthru", home);
  DIR* dir = opendir(folder);
  if (dir == NULL) {
    printf("no %s\n", folder);
    return 1;
  }
  int opened = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    size_t len = strlen(entry->d_name);
    if (len < 6 || strcmp(entry->d_name + len - 5, ".json") != 0) continue;
    char path[2048];
    snprintf(path, sizeof path, "%s/%s", folder, entry->d_name);
    opened += tryDevice(path);
  }
  closedir(dir);
  fflush(stdout);
  return opened > 0 ? 0 : 1;
}
