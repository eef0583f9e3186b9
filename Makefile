# The two commands of the README, and a few more for developers.
#   make demo       run a job end to end
#   make test       build and run every test
#   make sanitize   the same tests under AddressSanitizer and UBSan
#   make tsan       the tests that drive libcurl and the answer pool's under
#                   ThreadSanitizer
#   make fuzz       build the fuzz targets with clang, run each briefly
#   make bench      build and run the benchmarks
#   make bench-suite  time jsonbatch against other clients on local nginx
#   make format     apply clang-format to our sources
#   make tidy       clang-tidy over src/ with the checks of .clang-tidy
#   make check-links  check the links and anchors of the Markdown files
#   make windows    cross-build jsonbatch.exe for Windows
#   make test-windows  the end-to-end tests with jsonbatch.exe under wine
#   make linux      the Linux release's program, needing only the C library
#   make package    the release archives and their checksums
#   make check-package  unpack the archives and run jobs with their programs

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 10
# Warnings are errors in CI; a newcomer's newer compiler should not stop a build.
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

WINDOWS_DIR ?= build-windows
LINUX_DIR ?= build-linux
PACKAGE_DIR ?= build-package
.PHONY: all setup build demo test sanitize tsan fuzz bench bench-suite format \
  tidy check-links windows test-windows linux package check-package
all: build

setup:
	@scripts/setup.sh

# Each build folder is configured from a preset of CMakePresets.json; the
# folder variables here put it elsewhere.
CONFIGURE = cmake --preset $(1) -B $(2) -DJSONBATCH_WERROR=$(WERROR)

build: setup
	@$(call CONFIGURE,default,$(BUILD_DIR)) $(CMAKE_FLAGS)
	@cmake --build $(BUILD_DIR)

# The demo needs only the program, not the tests and benchmarks.
demo: setup
	@$(call CONFIGURE,default,$(BUILD_DIR)) $(CMAKE_FLAGS)
	@cmake --build $(BUILD_DIR) --target jsonbatch
	@scripts/demo.sh $(BUILD_DIR)/src/jsonbatch

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

sanitize: setup
	@$(call CONFIGURE,asan,$(SANITIZE_DIR))
	@cmake --build $(SANITIZE_DIR)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j2

# libcurl resolves host names on threads of its own, so a run is not single-
# threaded even though our code is: every test against servers on loopback
# (labelled e2e, or loopback for those in-process) runs under
# ThreadSanitizer. Address randomisation is turned off for the run because
# ThreadSanitizer's fixed memory layout can clash with it on kernels that
# randomise more bits. The three tests left out are about size
# (a 200 MB answer, 200,000 elements, 30 MB over HTTP/2); under ThreadSanitizer
# they take minutes and run no more threads than the small ones.
TSAN_SKIP := AnAnswerOf200Megabytes|AJobOf200000Elements|LargeAnswersOverHttp2
# Answers are read and stored on a pool of threads; its unit tests and the
# passes that use it run under ThreadSanitizer too, as do the tally the
# pool's threads count reasons in, the thread that hears of signals and the
# journal that every thread writes to.
TSAN_UNITS := AnswerPool|RunPasses|ResultSlots|RequestWorker|ReasonTally|InterruptionHandlers|JournalWriter
tsan: setup
	@$(call CONFIGURE,tsan,$(TSAN_DIR))
	@cmake --build $(TSAN_DIR) --target jsonbatch jsonbatch_e2e_tests \
	  jsonbatch_loopback_tests jsonbatch_unit_tests
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  setarch $$(uname -m) -R ctest --test-dir $(TSAN_DIR) --output-on-failure -j2 \
	  -L 'e2e|loopback' -E '$(TSAN_SKIP)'
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  setarch $$(uname -m) -R ctest --test-dir $(TSAN_DIR) --output-on-failure -j2 \
	  -R '$(TSAN_UNITS)'

fuzz: setup
	@$(call CONFIGURE,fuzz,$(FUZZ_DIR)) -Djsonbatch_fuzz_seconds=$(FUZZ_SECONDS)
	@cmake --build $(FUZZ_DIR) --target jsonbatch_json_reader_fuzz \
	  jsonbatch_json_writer_fuzz jsonbatch_response_path_fuzz \
	  jsonbatch_request_build_fuzz jsonbatch_job_file_fuzz \
	  jsonbatch_journal_fuzz
	@ctest --test-dir $(FUZZ_DIR) --output-on-failure -L fuzz

bench: build
	@scripts/bench.sh $(BUILD_DIR)

# Its packages stay out of setup.sh, which CI runs.
bench-suite: build
	@scripts/setup-bench.sh
	@bench/suite/run.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Needs only the compile commands of a configured build, not a built one;
# TIDY_JOBS clang-tidy processes at once (all cores if empty).
TIDY_JOBS ?=
tidy: setup
	@$(call CONFIGURE,default,$(BUILD_DIR)) $(CMAKE_FLAGS)
	@scripts/tidy.sh $(BUILD_DIR) $(TIDY_JOBS)

# Relative links and #anchors only; the web is not fetched.
check-links: setup
	@python3 scripts/check_links.py

# jsonbatch.exe, one file with everything linked in. Its libraries (zlib,
# nghttp2, libcurl with Schannel) are built from Debian's sources once and
# kept in $(WINDOWS_DIR)/deps; Boost.JSON and fmt are used as headers.
windows:
	@scripts/setup-windows.sh
	@scripts/static-deps.sh windows $(WINDOWS_DIR)/deps
	@$(call CONFIGURE,windows-release,$(WINDOWS_DIR)/app) \
	  -DJSONBATCH_DEPS_PREFIX=$(CURDIR)/$(WINDOWS_DIR)/deps/prefix
	@cmake --build $(WINDOWS_DIR)/app --target jsonbatch
	@cp $(WINDOWS_DIR)/app/src/jsonbatch.exe $(WINDOWS_DIR)/jsonbatch.exe
	@echo "$(WINDOWS_DIR)/jsonbatch.exe"

# The end-to-end tests of the executable, built for Linux as usual, running
# jsonbatch.exe under wine. A test that cannot run there skips itself with
# its reason (SKIP_UNDER_WINE in tests/support/skip_under_wine.h).
test-windows: windows setup
	@$(call CONFIGURE,default,$(BUILD_DIR)) $(CMAKE_FLAGS)
	@cmake --build $(BUILD_DIR) --target jsonbatch_e2e_tests
	@scripts/test-windows.sh $(BUILD_DIR) $(WINDOWS_DIR)/jsonbatch.exe \
	  $(WINDOWS_DIR)/wine

# The Linux release's program, one file that needs only the C library: its
# libraries (zlib, nghttp2, OpenSSL, libcurl) are built from Debian's
# sources once and kept in $(LINUX_DIR)/deps, and linked in with the C++
# runtime; Boost.JSON and fmt are used as headers.
linux: setup
	@scripts/static-deps.sh linux $(LINUX_DIR)/deps
	@$(call CONFIGURE,linux-release,$(LINUX_DIR)/app) \
	  -DJSONBATCH_DEPS_PREFIX=$(CURDIR)/$(LINUX_DIR)/deps/prefix
	@cmake --build $(LINUX_DIR)/app --target jsonbatch
	@cp $(LINUX_DIR)/app/src/jsonbatch $(LINUX_DIR)/jsonbatch
	@echo "$(LINUX_DIR)/jsonbatch"

package: linux windows
	@scripts/package.sh $(PACKAGE_DIR) $(LINUX_DIR)/jsonbatch \
	  $(WINDOWS_DIR)/jsonbatch.exe

# Uses the wine prefix of make test-windows, made there once.
check-package: package
	@scripts/check-package.sh $(PACKAGE_DIR) $(WINDOWS_DIR)/wine
