# make run  : install what is missing, build, start Sorvanel
# make test : install what is missing, build, run every test
# make package : install what is missing, build, make the portable archive and the Debian
#                package in $(BUILD)/packages
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test setup build package bench clean

run: setup build
	./$(BUILD)/sorvanel

test: setup build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

setup:
	bash scripts/setup.sh

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

package: setup build
	cmake --build $(BUILD) --target sorvanel_package

bench: setup build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD)
