import { describe, expect, test } from 'vitest';
import { decodeBody } from '../src/api/body.js';

const JSON_TYPE = 'application/json; charset=utf-8';

describe('answer bodies', () => {
  test('the four time members become dates at any depth, others stay strings', () => {
    const text = JSON.stringify({
      hostid: 'abc',
      timestamp: '2025-01-02T03:04:05Z',
      licenses: [{ product: 'p', expiration: '2026-01-01T00:00:00Z', msa_date: '2025-12-31T00:00:00Z', version: '2025-01-01T00:00:00Z' }],
      in_use: [{ nested: { checkout_time: '0001-01-01T00:00:00Z' } }],
    });
    const body = decodeBody(text, JSON_TYPE);
    expect(body.timestamp).toEqual(new Date('2025-01-02T03:04:05Z'));
    expect(body.licenses[0].expiration.getTime()).toBe(Date.parse('2026-01-01T00:00:00Z'));
    expect(body.licenses[0].msa_date).toBeInstanceOf(Date);
    expect(body.licenses[0].version).toBe('2025-01-01T00:00:00Z');
    expect(body.in_use[0].nested.checkout_time.getUTCFullYear()).toBe(1);
    expect(body.hostid).toBe('abc');
  });

  test.each([
    ['application/json', '{"a":1}'],
    ['application/json;charset=utf-8', '{"a":1}'],
    ['text/plain; charset=utf-8', '{"a":1}'],
    [undefined, '{"a":1}'],
    [JSON_TYPE, '{"a":'],
  ])('with content type %s the body stays text', (type, text) => {
    expect(decodeBody(text, type)).toBe(text);
  });
});
