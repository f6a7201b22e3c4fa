// Looks an account up with Fedify's lookupObject (WebFinger, then the actor, read as JSON-LD the
// way Fedify-based servers read it) and prints what came through as one JSON object, for the
// proxy test to compare: {type, id, preferredUsername, inbox, publicKey: {id, owner, algorithm,
// modulusLength}}, or {type: null} when no object came back.
//
//   node fedify_lookup.mjs acct:USER@DOMAIN
import { lookupObject } from '@fedify/vocab';
import { getDocumentLoader } from '@fedify/vocab-runtime';

const [identifier] = process.argv.slice(2);
// The service answers on loopback here, which Fedify refuses unless told.
const loader = getDocumentLoader({ allowPrivateAddress: true });
const found = await lookupObject(identifier, {
  allowPrivateAddress: true,
  documentLoader: loader,
  contextLoader: loader,
  signal: AbortSignal.timeout(30_000),
});
if (found == null) {
  process.stdout.write(JSON.stringify({ type: null }));
  process.exit(0);
}
const key = typeof found.getPublicKey === 'function' ? await found.getPublicKey() : null;
process.stdout.write(JSON.stringify({
  type: found.constructor.name,
  id: found.id?.href ?? null,
  preferredUsername: found.preferredUsername?.toString() ?? null,
  inbox: found.inboxId?.href ?? null,
  publicKey: key && {
    id: key.id?.href ?? null,
    owner: key.ownerId?.href ?? null,
    algorithm: key.publicKey?.algorithm.name ?? null,
    modulusLength: key.publicKey?.algorithm.modulusLength ?? null,
  },
}));
