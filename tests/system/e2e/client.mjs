// Looks an account up the way a remote ActivityPub server does: WebFinger (RFC 7033) with a
// real client, then the actor from the descriptor's "self" link. Exits non-zero on any mismatch.
//
//   node client.mjs USER@HOST:PORT EXPECTED_KEY_FILE
import assert from 'node:assert/strict';
import { createPublicKey } from 'node:crypto';
import { readFileSync } from 'node:fs';
import WebFinger from 'webfinger.js';

const [address, keyFile] = process.argv.slice(2);
const at = address.lastIndexOf('@');
const user = address.slice(0, at);
const domain = address.slice(at + 1);

// The service sits on loopback here, which the client refuses unless told.
const client = new WebFinger({ allow_private_addresses: true, tls_only: true });
const found = await client.lookup(address);
assert.equal(found.object.subject, `acct:${address}`);
const self = found.object.links.find((l) => l.rel === 'self');
assert.ok(self, 'no "self" link');
assert.equal(self.type, 'application/activity+json');
assert.equal(self.href, `https://${domain}/users/${user}`);

const descriptor = await fetch(
  `https://${domain}/.well-known/webfinger?resource=${encodeURIComponent('acct:' + address)}`);
assert.equal(descriptor.status, 200);
assert.equal(descriptor.headers.get('content-type'), 'application/jrd+json');

const response = await fetch(self.href, { headers: { Accept: 'application/activity+json' } });
assert.equal(response.status, 200);
assert.equal(response.headers.get('content-type'), 'application/activity+json');
const actor = await response.json();
assert.equal(actor.type, 'Person');
assert.equal(actor.id, self.href);
assert.equal(actor.preferredUsername, user);
assert.equal(actor.publicKey.owner, actor.id);
assert.equal(actor.publicKey.publicKeyPem, readFileSync(keyFile, 'utf8'));
createPublicKey(actor.publicKey.publicKeyPem);  // the key survived the build as a usable key

console.log(`ok: ${actor.id} is a ${actor.type}, found through https://${domain}/.well-known/webfinger`);
