# The two commands a newcomer needs: `make run` and `make test`. Each first installs what is missing,
# and no more: `make run` only what building and running the server takes (scripts/setup.sh).
PRESET ?= release

.PHONY: setup-run setup-package setup-test setup-fuzz server run package build test test-asan \
	test-tsan sanitize bench avatar-report fuzz format clean screenshots

setup-run setup-package setup-test setup-fuzz:
	@scripts/setup.sh $(@:setup-%=%)

# The program alone (build-server), without tests, benchmarks or tools.
server: setup-run
	@cmake --preset server >/dev/null
	@cmake --build --preset server

run: server
	./build-server/kelvaro

# The Debian package, build-server/kelvaro_<version>_<architecture>.deb, from the same build.
package: setup-package
	@cmake --preset server >/dev/null
	@cmake --build --preset server --target package

# Everything: the program, tests, benchmarks and tools.
build: setup-test
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

# The suite under AddressSanitizer with UndefinedBehaviorSanitizer (build-asan) or ThreadSanitizer
# (build-tsan); the test presets leave out the browser, timing and package tests, and the two that
# make the shipped characters again (minutes each when sanitized, and what they check is that the
# output is the same, which the plain run sees), and name the suppressions.
test-asan test-tsan: test-%: setup-test
	@cmake --preset $* >/dev/null
	@cmake --build --preset $*
	ctest --preset $*

# Both, one after the other: each suite alone keeps a small machine busy.
sanitize:
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

bench: build
	bench/run.sh build

# Records the built program idle and speaking, and writes pictures and figures of how alive the
# avatar is into docs/avatar-report/ (tools/avatar_report/run.sh).
avatar-report: build
	tools/avatar_report/run.sh build

# Builds the libFuzzer targets with clang (build-fuzz) and runs each for FUZZ_SECONDS from its seeds.
FUZZ_SECONDS ?= 30
fuzz: setup-fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build build-*

# Draws the characters with the real renderer in a few poses: Haru into docs/screenshots/strip.png,
# Mika into docs/screenshots/strip-mika.png.
screenshots: build
	@mkdir -p docs/screenshots
	@set -e; \
	strip() { model=resources/Resources/v3/$$1/$$1.model3.json; out=build/screenshots/$$1; \
	mkdir -p $$out; \
	shot() { frame=$$1; shift; ./build/tools/screenshot $$model $$out/$$frame.png "$$@"; }; \
	shot neutral; \
	shot vowel-a ParamMouthOpenY=1; \
	shot vowel-o ParamMouthOpenY=0.8 ParamMouthShape=-0.7; \
	shot vowel-i ParamMouthOpenY=0.45 ParamMouthShape=1; \
	shot eyes-closed ParamEyeLOpen=0 ParamEyeROpen=0; \
	shot head-left ParamAngleX=-30; \
	shot head-right ParamAngleX=30; \
	shot smiling ParamMouthForm=1 ParamEyeLSmile=0.7 ParamEyeRSmile=0.7 ParamCheek=0.7 \
		ParamMouthOpenY=0.25; \
	shot sad ParamMouthForm=-1 ParamMouthOpenY=0.3 ParamBrowLY=-0.4 ParamBrowRY=-0.4 \
		ParamBrowLAngle=-0.8 ParamBrowRAngle=-0.8 ParamAngleY=-8; \
	./build/tools/join_frames $$2 "neutral=$$out/neutral.png" \
		"saying a=$$out/vowel-a.png" "saying o=$$out/vowel-o.png" "saying i=$$out/vowel-i.png" \
		"eyes closed=$$out/eyes-closed.png" "head turned left=$$out/head-left.png" \
		"head turned right=$$out/head-right.png" "smiling=$$out/smiling.png" "sad=$$out/sad.png"; \
	echo "wrote $$2"; }; \
	strip Haru docs/screenshots/strip.png; \
	strip Mika docs/screenshots/strip-mika.png
