# The two commands a newcomer needs: `make run` and `make test`. Each first installs what is missing.
PRESET ?= release

.PHONY: setup build run test bench format clean

setup:
	@scripts/setup.sh

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

run: build
	./build/kelvaro

test: build
	ctest --preset $(PRESET)

bench: build
	./build/bench/kelvaro_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-*
