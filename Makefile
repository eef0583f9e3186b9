# The two commands of the README, and a few more for developers.
#   make demo       run a job end to end
#   make test       build and run every test
#   make sanitize   the same tests under AddressSanitizer and UBSan
#   make tsan       the end-to-end tests and the answer pool's under ThreadSanitizer
#   make fuzz       build the fuzz targets with clang, run each briefly
#   make bench      build and run the benchmarks
#   make bench-suite  time jsonbatch against other clients on local nginx
#   make format     apply clang-format to our sources

BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 10
# Warnings are errors in CI; a newcomer's newer compiler should not stop a build.
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS ?=

.PHONY: all setup build demo test sanitize tsan fuzz bench bench-suite format
all: build

setup:
	@scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DJSONBATCH_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)

# The demo needs only the program, not the tests and benchmarks.
demo: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DJSONBATCH_WERROR=$(WERROR) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) --target jsonbatch
	@scripts/demo.sh $(BUILD_DIR)/src/jsonbatch

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

sanitize: setup
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DJSONBATCH_WERROR=$(WERROR) -DJSONBATCH_SANITIZE=address,undefined \
	  -DJSONBATCH_BENCH=OFF >/dev/null
	@cmake --build $(SANITIZE_DIR)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j2

# libcurl resolves host names on threads of its own, so a run is not single-
# threaded even though our code is. Address randomisation is turned off for
# the run because ThreadSanitizer's fixed memory layout can clash with it on
# kernels that randomise more bits. The three tests left out are about size
# (a 200 MB answer, 200,000 elements, 30 MB over HTTP/2); under ThreadSanitizer
# they take minutes and run no more threads than the small ones.
TSAN_SKIP := AnAnswerOf200Megabytes|AJobOf200000Elements|LargeAnswersOverHttp2
# Answers are read and stored on a pool of threads; its unit tests and the
# passes that use it run under ThreadSanitizer too.
TSAN_UNITS := AnswerPool|RunPasses|ResultSlots|TakeExchange
tsan: setup
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DJSONBATCH_WERROR=$(WERROR) \
	  -DJSONBATCH_SANITIZE=thread -DJSONBATCH_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_DIR) --target jsonbatch jsonbatch_e2e_tests \
	  jsonbatch_unit_tests
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  setarch $$(uname -m) -R ctest --test-dir $(TSAN_DIR) --output-on-failure -j2 -L e2e \
	  -E '$(TSAN_SKIP)'
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  setarch $$(uname -m) -R ctest --test-dir $(TSAN_DIR) --output-on-failure -j2 \
	  -R '$(TSAN_UNITS)'

fuzz: setup
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DJSONBATCH_WERROR=$(WERROR) -DJSONBATCH_FUZZ=ON -DJSONBATCH_BENCH=OFF \
	  -Djsonbatch_fuzz_seconds=$(FUZZ_SECONDS) >/dev/null
	@cmake --build $(FUZZ_DIR) --target jsonbatch_json_reader_fuzz \
	  jsonbatch_json_writer_fuzz jsonbatch_response_path_fuzz \
	  jsonbatch_request_build_fuzz jsonbatch_job_file_fuzz
	@ctest --test-dir $(FUZZ_DIR) --output-on-failure -L fuzz

bench: build
	@scripts/bench.sh $(BUILD_DIR)

# Its packages stay out of setup.sh, which CI runs.
bench-suite: build
	@scripts/setup-bench.sh
	@bench/suite/run.sh $(BUILD_DIR)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
