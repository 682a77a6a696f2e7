import type {TestProject} from "vitest/node";
import {chromium} from "playwright-core";
import {CHROMIUM, chromiumArgs} from "./chromium";

// One chromium for the whole run; each test file connects to it and each test
// takes a fresh context.
declare module "vitest" {
  export interface ProvidedContext {
    chromiumEndpoint: string;
  }
}

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  const server = await chromium.launchServer({executablePath: CHROMIUM, headless: true, args: chromiumArgs()});
  project.provide("chromiumEndpoint", server.wsEndpoint());
  return async () => {
    await server.close();
  };
}
