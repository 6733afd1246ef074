// Every scenario, in the order they run and print.
import basic from './basic.js';
import delegations from './delegations.js';
import downloads from './downloads.js';
import expiry from './expiry.js';
import format from './format.js';
import hostile from './hostile.js';
import names from './names.js';
import rollback from './rollback.js';
import root from './root.js';
import signatures from './signatures.js';

export const scenarios = [
  ...basic,
  ...root,
  ...rollback,
  ...signatures,
  ...format,
  ...expiry,
  ...delegations,
  ...downloads,
  ...hostile,
  ...names,
];
