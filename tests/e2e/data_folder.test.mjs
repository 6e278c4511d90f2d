// A data folder the client cannot write (a read-only home, say): the web view
// keeps the sign-in and cookies in memory only, and one warning at start
// names the folder.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { WAIT, announceSkip, freshHome, launch, poll, privateDisplay, saveLog, skipReason } from './harness.mjs';

const skip = skipReason();
if (skip) announceSkip(skip);

describe('a data folder the client cannot write', { skip: skip ?? false }, () => {
  let display;
  let home;
  let run;

  before(async () => {
    display = await privateDisplay();
    home = freshHome('data-folder');
  });

  after(async () => {
    if (run) {
      await run.kill();
      saveLog('data-folder-client.log', run);
    }
    home?.cleanup();
    await display?.close();
  });

  it('says once, at start, which folder it cannot keep the sign-in in', async () => {
    // Nothing can be made below a file, whoever runs the test.
    const blocker = path.join(home.root, 'not-a-folder');
    fs.writeFileSync(blocker, '');
    home.env.XDG_DATA_HOME = blocker;
    run = launch(home);
    const said = `cannot write the web view's folder ${path.join(blocker, 'com.keltrove.desktop')}`;
    await poll(() => (run.stderr.includes(said) ? true : undefined), WAIT.start, 'the warning about the folder');
    run.child.kill('SIGTERM');
    const { code } = await run.waitExit();
    assert.equal(code, 0, run.stderr);
    const lines = run.stderr.split('\n').filter((line) => line.includes("the web view's folder"));
    assert.equal(lines.length, 1, run.stderr);
    assert.match(lines[0], /WARNING/);
  });
});
