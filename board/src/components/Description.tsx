// A task's description: sanitised Markdown, clamped to two lines until the
// card is expanded. The height animates between the clamp and the measured
// full height, then lets go so late-loading images are not cut off.

import { Component, createRef } from 'preact';
import { descriptionOrWait, stopWaiting } from '../markdown';

interface DescriptionProps {
  source: string;
  expanded: boolean;
}

export class Description extends Component<DescriptionProps> {
  private readonly ref = createRef<HTMLDivElement>();

  shouldComponentUpdate(next: DescriptionProps): boolean {
    return next.source !== this.props.source || next.expanded !== this.props.expanded;
  }

  componentWillUnmount(): void {
    stopWaiting(this.props.source, this.ready);
  }

  private ready = () => this.forceUpdate();

  componentDidUpdate(previous: DescriptionProps): void {
    if (previous.source !== this.props.source) stopWaiting(previous.source, this.ready);
    const el = this.ref.current;
    if (!el || previous.expanded === this.props.expanded) return;
    if (this.props.expanded) {
      el.style.maxHeight = `${el.scrollHeight}px`;
    } else {
      // From "none" nothing animates: pin the current height first.
      el.style.maxHeight = `${el.scrollHeight}px`;
      void el.offsetHeight;
      el.style.maxHeight = '';
    }
  }

  private onTransitionEnd = (event: TransitionEvent) => {
    const el = this.ref.current;
    if (el && event.target === el && this.props.expanded) el.style.maxHeight = 'none';
  };

  render() {
    // Off-screen cards of a big board show their text until their turn comes.
    const rendered = descriptionOrWait(this.props.source, this.ready) ?? { text: this.props.source };
    const cls = this.props.expanded ? 'desc expanded' : 'desc';
    return 'html' in rendered ? (
      <div
        ref={this.ref}
        class={cls}
        onTransitionEnd={this.onTransitionEnd}
        dangerouslySetInnerHTML={{ __html: rendered.html }}
      />
    ) : (
      <div ref={this.ref} class={cls} onTransitionEnd={this.onTransitionEnd}>
        {rendered.text}
      </div>
    );
  }
}
