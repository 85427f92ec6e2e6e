// The markup React DOM's server renderer writes for an element tree, made without React DOM: the page's
// first screen is drawn from it while React DOM is still on its way, and React DOM then takes that markup
// over as its own (hydration) instead of building the screen again. It is a first render only: state
// hooks answer their initial values, effects never run, and a state update during it is dropped.
// Whatever it does not know (Suspense, lazy components, special elements and attributes, most hooks)
// throws `NotStatic`; the page then renders through React DOM alone, as it would without this.
import React, { type ReactNode } from 'react';

export class NotStatic extends Error {}

const ELEMENT = [Symbol.for('react.transitional.element'), Symbol.for('react.element')];
const FRAGMENT = Symbol.for('react.fragment');
const STRICT_MODE = Symbol.for('react.strict_mode');
const FORWARD_REF = Symbol.for('react.forward_ref');
const MEMO = Symbol.for('react.memo');
const CONTEXT = Symbol.for('react.context');
const CONSUMER = Symbol.for('react.consumer');

interface Element {
  $$typeof: symbol;
  type: unknown;
  props: Record<string, unknown>;
}

interface Context {
  $$typeof: symbol;
  _currentValue: unknown;
  _context?: Context;
}

const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'source', 'track', 'wbr']);
// Elements React's server renderer writes in a way of their own (or hoists), and custom elements.
const SPECIAL = new Set(['html', 'head', 'body', 'title', 'meta', 'link', 'style', 'script', 'noscript', 'template',
  'select', 'option', 'optgroup', 'textarea', 'pre', 'listing', 'object', 'menuitem', 'iframe', 'math', 'keygen', 'param']);
const BOOLEAN = new Set(['allowFullScreen', 'async', 'autoPlay', 'controls', 'default', 'defer', 'disabled',
  'disablePictureInPicture', 'disableRemotePlayback', 'formNoValidate', 'hidden', 'inert', 'loop', 'noModule',
  'noValidate', 'open', 'playsInline', 'readOnly', 'required', 'reversed', 'scoped', 'seamless', 'itemScope',
  'autoFocus', 'multiple', 'muted']);
// "true" and "false" are written as words.
const BOOLEANISH = new Set(['contentEditable', 'spellCheck', 'draggable', 'value', 'autoReverse',
  'externalResourcesRequired', 'focusable', 'preserveAlpha']);
const IGNORED = new Set(['children', 'key', 'ref', 'suppressHydrationWarning', 'suppressContentEditableWarning',
  'defaultValue', 'defaultChecked', 'innerHTML']);
// Props React writes in a way of their own, which this renderer does not: it refuses them.
const REFUSED = new Set(['dangerouslySetInnerHTML', 'action', 'formAction', 'capture', 'download', 'cols', 'rows',
  'size', 'span', 'rowSpan', 'start', 'is']);
const ALIASES: Record<string, string> = {
  className: 'class', htmlFor: 'for', tabIndex: 'tabindex', acceptCharset: 'accept-charset', httpEquiv: 'http-equiv',
  crossOrigin: 'crossorigin', clipPath: 'clip-path', clipRule: 'clip-rule', fillOpacity: 'fill-opacity',
  fillRule: 'fill-rule', floodColor: 'flood-color', floodOpacity: 'flood-opacity', fontFamily: 'font-family',
  fontSize: 'font-size', fontWeight: 'font-weight', markerEnd: 'marker-end', markerMid: 'marker-mid',
  markerStart: 'marker-start', paintOrder: 'paint-order', pointerEvents: 'pointer-events',
  shapeRendering: 'shape-rendering', stopColor: 'stop-color', stopOpacity: 'stop-opacity',
  strokeDasharray: 'stroke-dasharray', strokeDashoffset: 'stroke-dashoffset', strokeLinecap: 'stroke-linecap',
  strokeLinejoin: 'stroke-linejoin', strokeMiterlimit: 'stroke-miterlimit', strokeOpacity: 'stroke-opacity',
  strokeWidth: 'stroke-width', textAnchor: 'text-anchor', textRendering: 'text-rendering',
  transformOrigin: 'transform-origin', vectorEffect: 'vector-effect', dominantBaseline: 'dominant-baseline',
  alignmentBaseline: 'alignment-baseline', colorInterpolation: 'color-interpolation', xmlnsXlink: 'xmlns:xlink',
};
// CSS properties whose numbers take no unit.
const UNITLESS = new Set(['animationIterationCount', 'aspectRatio', 'borderImageOutset', 'borderImageSlice',
  'borderImageWidth', 'boxFlex', 'boxFlexGroup', 'boxOrdinalGroup', 'columnCount', 'columns', 'flex', 'flexGrow',
  'flexPositive', 'flexShrink', 'flexNegative', 'flexOrder', 'gridArea', 'gridRow', 'gridRowEnd', 'gridRowSpan',
  'gridRowStart', 'gridColumn', 'gridColumnEnd', 'gridColumnSpan', 'gridColumnStart', 'fontWeight', 'lineClamp',
  'lineHeight', 'opacity', 'order', 'orphans', 'scale', 'tabSize', 'widows', 'zIndex', 'zoom', 'fillOpacity',
  'floodOpacity', 'stopOpacity', 'strokeDasharray', 'strokeDashoffset', 'strokeMiterlimit', 'strokeOpacity',
  'strokeWidth', 'MozAnimationIterationCount', 'MozBoxFlex', 'MozBoxFlexGroup', 'MozLineClamp', 'msAnimationIterationCount',
  'msFlex', 'msZoom', 'msFlexGrow', 'msFlexNegative', 'msFlexOrder', 'msFlexPositive', 'msFlexShrink', 'msGridColumn',
  'msGridColumnSpan', 'msGridRow', 'msGridRowSpan', 'WebkitAnimationIterationCount', 'WebkitBoxFlex',
  'WebKitBoxFlexGroup', 'WebkitBoxOrdinalGroup', 'WebkitColumnCount', 'WebkitColumns', 'WebkitFlex', 'WebkitFlexGrow',
  'WebkitFlexPositive', 'WebkitFlexShrink', 'WebkitLineClamp']);
const TAG = /^[a-z][a-z0-9]*$/;
const ATTRIBUTE = /^[A-Za-z_:][A-Za-z0-9_.:-]*$/;
const SCRIPT_URL = /^[\u0000-\u001F ]*j[\r\n\t]*a[\r\n\t]*v[\r\n\t]*a[\r\n\t]*s[\r\n\t]*c[\r\n\t]*r[\r\n\t]*i[\r\n\t]*p[\r\n\t]*t[\r\n\t]*:/i;
// Between two text nodes in a row, so that the parsed markup holds the same two nodes React renders.
const TEXT_SEPARATOR = '<!-- -->';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#x27;' };
const escape = (text: string) => text.replace(/[&<>"']/g, (c) => ESCAPES[c]);

function refuse(what: string): never {
  throw new NotStatic(`The first screen cannot be drawn without React DOM: ${what}.`);
}

function isElement(node: unknown): node is Element {
  return typeof node === 'object' && node !== null && ELEMENT.includes((node as Element).$$typeof);
}

function styleText(style: unknown): string {
  if (typeof style !== 'object' || style === null) refuse('a style that is not an object');
  const parts: string[] = [];
  for (const [name, value] of Object.entries(style)) {
    if (value === null || value === undefined || typeof value === 'boolean' || value === '') continue;
    const custom = name.startsWith('--');
    const property = custom ? name : name.replace(/([A-Z])/g, '-$1').toLowerCase().replace(/^ms-/, '-ms-');
    let text: string;
    if (typeof value === 'number') text = value !== 0 && !custom && !UNITLESS.has(name) ? `${value}px` : String(value);
    else if (typeof value === 'string') text = value.trim();
    else refuse(`the style value of ${name}`);
    parts.push(`${escape(property)}:${escape(text)}`);
  }
  return parts.join(';');
}

function attribute(name: string, value: unknown): string {
  if (value === null || value === undefined || IGNORED.has(name)) return '';
  if (REFUSED.has(name)) refuse(`the prop ${name}`);
  if (name.length > 2 && (name[0] === 'o' || name[0] === 'O') && (name[1] === 'n' || name[1] === 'N')) return '';
  if (typeof value === 'function' || typeof value === 'symbol') return '';
  if (name === 'style') {
    const text = styleText(value);
    return text === '' ? '' : ` style="${text}"`;
  }
  if (BOOLEAN.has(name)) return value ? ` ${name.toLowerCase()}=""` : '';
  if (BOOLEANISH.has(name)) return ` ${name}="${escape(String(value))}"`;
  if (name === 'src' || name === 'href') {
    if (typeof value === 'boolean') return '';
    const url = String(value);
    if (url === '' || SCRIPT_URL.test(url)) refuse(`the ${name} ${JSON.stringify(url)}`);
    return ` ${name}="${escape(url)}"`;
  }
  const written = ALIASES[name] ?? name;
  if (!ATTRIBUTE.test(written) || written.startsWith('xlink') || written.startsWith('xml:')) refuse(`the attribute ${name}`);
  if (typeof value === 'boolean') {
    const prefix = written.toLowerCase().slice(0, 5);
    if (prefix !== 'data-' && prefix !== 'aria-') return '';
  }
  return ` ${written}="${escape(String(value))}"`;
}

// Hooks as a first render sees them. Their identity does not matter: nothing renders twice.
function dispatcher(contexts: Map<Context, unknown[]>) {
  const initial = <T,>(value: T | (() => T)) => (typeof value === 'function' ? (value as () => T)() : value);
  const dropped = () => undefined;
  return {
    useState: <T,>(value: T | (() => T)) => [initial(value), dropped],
    useReducer: <S, A, I>(_: (s: S, a: A) => S, arg: I, init?: (i: I) => S) => [init ? init(arg) : arg, dropped],
    useRef: <T,>(value: T) => ({ current: value }),
    useCallback: <T,>(fn: T) => fn,
    useMemo: <T,>(make: () => T) => make(),
    useEffect: dropped,
    useLayoutEffect: dropped,
    useInsertionEffect: dropped,
    useImperativeHandle: dropped,
    useDebugValue: dropped,
    useContext: (context: Context) => {
      const values = contexts.get(context);
      return values && values.length > 0 ? values[values.length - 1] : context._currentValue;
    },
    useTransition: () => [false, (fn: () => void) => fn()],
    useDeferredValue: <T,>(value: T, initialValue?: T) => (initialValue === undefined ? value : initialValue),
    useSyncExternalStore: <T,>(_: unknown, __: () => T, server?: () => T) => (server ? server() : refuse('a store without a server snapshot')),
    useId: () => refuse('useId'),
    use: () => refuse('use'),
  };
}

class Writer {
  out = '';
  private lastWasText = false;
  private readonly contexts = new Map<Context, unknown[]>();

  hooks() {
    return dispatcher(this.contexts);
  }

  node(node: unknown): void {
    if (node === null || node === undefined || typeof node === 'boolean' || node === '') return;
    if (typeof node === 'string' || typeof node === 'number' || typeof node === 'bigint') {
      if (this.lastWasText) this.out += TEXT_SEPARATOR;
      this.out += escape(String(node));
      this.lastWasText = true;
      return;
    }
    if (Array.isArray(node)) {
      for (const child of node) this.node(child);
      return;
    }
    if (!isElement(node)) refuse('a child that is neither text nor an element');
    this.element(node);
  }

  private element({ type, props }: Element): void {
    if (typeof type === 'string') return this.host(type, props);
    if (type === FRAGMENT || type === STRICT_MODE) return this.node(props.children);
    if (typeof type === 'function') {
      const component = type as unknown as { prototype?: { isReactComponent?: unknown } };
      if (component.prototype?.isReactComponent) return this.node(this.classRender(type as unknown as ClassType, props));
      return this.node((type as unknown as (p: unknown) => ReactNode)(props));
    }
    const special = type as { $$typeof?: symbol; render?: (p: unknown, r: unknown) => ReactNode; type?: unknown } & Context;
    if (special?.$$typeof === FORWARD_REF && special.render) {
      const { ref, ...rest } = props;
      return this.node(special.render(rest, ref ?? null));
    }
    if (special?.$$typeof === MEMO) return this.element({ $$typeof: ELEMENT[0], type: special.type, props });
    if (special?.$$typeof === CONTEXT) return this.provide(special, props);
    if (special?.$$typeof === CONSUMER && special._context) {
      const read = this.hooks().useContext(special._context);
      return this.node((props.children as (v: unknown) => ReactNode)(read));
    }
    refuse('an element type it does not know (Suspense, lazy, a portal or another)');
  }

  private classRender(type: ClassType, props: Record<string, unknown>): ReactNode {
    if (type.contextType || type.prototype.UNSAFE_componentWillMount || type.prototype.componentWillMount) {
      refuse('a class component with a context type or a will-mount method');
    }
    const instance = new type(props);
    instance.props = props;
    let state = instance.state ?? null;
    if (type.getDerivedStateFromProps) {
      const derived = type.getDerivedStateFromProps(props, state);
      if (derived !== null && derived !== undefined) state = { ...(state ?? {}), ...derived };
    }
    instance.state = state;
    return instance.render();
  }

  private provide(context: Context, props: Record<string, unknown>): void {
    const values = this.contexts.get(context) ?? [];
    this.contexts.set(context, values);
    values.push(props.value);
    try {
      this.node(props.children);
    } finally {
      values.pop();
    }
  }

  private host(tag: string, props: Record<string, unknown>): void {
    if (!TAG.test(tag) || SPECIAL.has(tag)) refuse(`the element <${tag}>`);
    let attributes = '';
    if (tag === 'input') {
      // Its checked state and value come after its other attributes, as React writes them.
      for (const [name, value] of Object.entries(props)) {
        if (name !== 'checked' && name !== 'value') attributes += attribute(name, value);
      }
      const checked = props.checked ?? props.defaultChecked;
      if (checked) attributes += ' checked=""';
      const value = props.value ?? props.defaultValue;
      if (value !== undefined && value !== null) attributes += attribute('value', value);
    } else {
      for (const [name, value] of Object.entries(props)) attributes += attribute(name, value);
    }
    const children = props.children;
    if (VOID.has(tag)) {
      if (children !== undefined && children !== null) refuse(`children of <${tag}>`);
      this.out += `<${tag}${attributes}/>`;
    } else {
      this.out += `<${tag}${attributes}>`;
      this.lastWasText = false;
      // A lone string child is written as it is, without a separator before it.
      if (typeof children === 'string') this.out += escape(children);
      else this.node(children);
      this.out += `</${tag}>`;
    }
    this.lastWasText = false;
  }
}

interface ClassInstance {
  props: unknown;
  state: unknown;
  render(): ReactNode;
}

interface ClassType {
  new (props: unknown): ClassInstance;
  prototype: Record<string, unknown>;
  contextType?: unknown;
  getDerivedStateFromProps?: (props: unknown, state: unknown) => object | null;
}

interface Internals {
  H: unknown;
}

// The markup of `tree`'s first render (throws NotStatic where it cannot be made without React DOM).
export function staticMarkup(tree: ReactNode): string {
  const internals = (React as unknown as Record<string, Internals | undefined>)
    .__CLIENT_INTERNALS_DO_NOT_USE_OR_WARN_USERS_THEY_CANNOT_UPGRADE;
  if (!internals || !('H' in internals)) refuse('this version of React keeps its hooks elsewhere');
  const writer = new Writer();
  const previous = internals.H;
  internals.H = writer.hooks();
  try {
    writer.node(tree);
  } finally {
    internals.H = previous;
  }
  return writer.out;
}
