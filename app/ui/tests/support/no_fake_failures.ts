import {afterEach, beforeEach, expect} from "vitest";
import type {FakeHost} from "../fake-host/fake_host";

// A command a fake host had no answer for fails the test that sent it, even
// when the page swallowed the error.
const scope = globalThis as {__tvFakeHosts?: FakeHost[]};

beforeEach(() => {
  scope.__tvFakeHosts = [];
});

afterEach(() => {
  const failures = (scope.__tvFakeHosts ?? []).flatMap((fake) => fake.failures);
  scope.__tvFakeHosts = [];
  expect(failures, "commands the fake host had no answer for").toEqual([]);
});
