/* Preloaded by scripts/sanitize.sh into every process it checks. LeakSanitizer
   reads the stacks of leaked blocks only at exit; a library unloaded before
   then (Open MPI unloads its components at MPI_Finalize) leaves frames that
   name no module, which no suppression matches and no ownership test can
   place. Keeping every library loaded makes each frame nameable. The
   sanitizer's own dlclose interceptor still runs, and calls this one. */
int dlclose(void *handle) {
  (void)handle;
  return 0;
}
