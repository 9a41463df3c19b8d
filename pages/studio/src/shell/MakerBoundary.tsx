// One maker's fault stops only that maker: the other makers keep running with their unsaved work.

import { Component, Fragment, type ReactNode } from "react";

interface State {
  failed: boolean;
  /** Changes on "Start again", so the maker starts afresh instead of meeting its broken state. */
  round: number;
}

export class MakerBoundary extends Component<{ name: string; children: ReactNode }, State> {
  state: State = { failed: false, round: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error(`studio: the ${this.props.name} stopped:`, error);
  }

  render(): ReactNode {
    if (!this.state.failed) return <Fragment key={this.state.round}>{this.props.children}</Fragment>;
    return (
      <div className="maker-fault" role="alert">
        <p>
          The {this.props.name} stopped because of a fault. Your work in the other makers is safe.
        </p>
        <button className="btn" onClick={() => this.setState((s) => ({ failed: false, round: s.round + 1 }))}>
          Start the {this.props.name} again
        </button>
      </div>
    );
  }
}
