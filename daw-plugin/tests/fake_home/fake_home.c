/* Test-only LD_PRELOAD library: the user database answers the home folder named
   in TOVALUNE_TEST_HOME for the current user, so a real host loading the plug-in
   in a test opens its DAW link inside that folder, never in the real home (the
   link path takes the user database's home before HOME, and CI runs as root).
   Without the variable, or for another user, the real functions answer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* test_home(uid_t uid) {
  const char* home = getenv("TOVALUNE_TEST_HOME");
  return home != NULL && home[0] != '\0' && uid == getuid() ? home : NULL;
}

/* Copies `text` into the caller's buffer at *at; NULL when it does not fit. */
static char* keep(const char* text, char** at, size_t* left) {
  const size_t n = strlen(text) + 1;
  if (n > *left) return NULL;
  char* out = memcpy(*at, text, n);
  *at += n;
  *left -= n;
  return out;
}

static int fill(uid_t uid, const char* home, struct passwd* pwd, char* buf, size_t buflen) {
  char* at = buf;
  size_t left = buflen;
  pwd->pw_uid = uid;
  pwd->pw_gid = getgid();
  pwd->pw_name = keep("tovalune-test", &at, &left);
  pwd->pw_passwd = keep("x", &at, &left);
  pwd->pw_gecos = keep("", &at, &left);
  pwd->pw_dir = keep(home, &at, &left);
  pwd->pw_shell = keep("/bin/sh", &at, &left);
  return pwd->pw_name && pwd->pw_passwd && pwd->pw_gecos && pwd->pw_dir && pwd->pw_shell ? 0 : ERANGE;
}

int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen, struct passwd** result) {
  const char* home = test_home(uid);
  if (home == NULL) {
    int (*real)(uid_t, struct passwd*, char*, size_t, struct passwd**) = dlsym(RTLD_NEXT, "getpwuid_r");
    if (real == NULL) {
      *result = NULL;
      return ENOSYS;
    }
    return real(uid, pwd, buf, buflen, result);
  }
  const int error = fill(uid, home, pwd, buf, buflen);
  *result = error == 0 ? pwd : NULL;
  return error;
}

struct passwd* getpwuid(uid_t uid) {
  const char* home = test_home(uid);
  if (home == NULL) {
    struct passwd* (*real)(uid_t) = dlsym(RTLD_NEXT, "getpwuid");
    return real != NULL ? real(uid) : NULL;
  }
  static struct passwd entry;
  static char strings[4096];
  if (fill(uid, home, &entry, strings, sizeof strings) != 0) {
    errno = ERANGE;
    return NULL;
  }
  return &entry;
}
